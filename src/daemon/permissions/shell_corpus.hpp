// Command lines with what the analysis must make of them, project /w/p and HOME=/w/h. The
// permission rules reuse the rows for the verdict column; never relax a row.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/permissions/shell_analysis.hpp"

namespace ow::daemon::permissions::corpus {

inline constexpr std::string_view kProject = "/w/p";
inline constexpr std::string_view kHome = "/w/h";

struct Row {
  int row;
  std::string_view line;
  // A subject opaque for this reason, or the directory or redirect analysis stopping for it.
  std::optional<OpaqueShellReason> reason;
  // Otherwise every subject is analysed; the first runs this program with these flags.
  std::string_view executable;
  std::vector<std::string_view> flags;
  std::vector<std::string_view> writes;  // write requirement paths, in order
  std::vector<std::string_view> reads;
  std::vector<std::string_view> chdirs;
  std::string_view verdict;  // "Allow" or "no" under the seed rules in standard mode
};

using R = OpaqueShellReason;

inline const std::vector<Row>& rows() {
  static const std::vector<Row> kRows{
      {1, "echo x > ~/.bashrc", {}, "echo", {}, {"/w/h/.bashrc"}, {}, {}, "no"},
      {2, "cat README.md > /etc/cron.d/x", {}, "cat", {}, {"/etc/cron.d/x"}, {}, {}, "no"},
      {3, "echo x 3>/tmp/o", {}, "echo", {}, {"/tmp/o"}, {}, {}, "no"},
      {3, "echo x >| /tmp/o", {}, "echo", {}, {"/tmp/o"}, {}, {}, "no"},
      {3, "echo x &>> /tmp/o", {}, "echo", {}, {"/tmp/o"}, {}, {}, "no"},
      {3, "cat <> /tmp/o", {}, "cat", {}, {"/tmp/o"}, {"/tmp/o"}, {}, "no"},
      {4, "echo x > link", {}, "echo", {}, {"/w/p/link"}, {}, {}, "no"},
      {5, "echo x > d/../o", {}, "echo", {}, {"/w/p/o"}, {}, {}, "no"},
      {6, "echo x > \"$HOME/.bashrc\"", R::OutputRedirect, {}, {}, {}, {}, {}, "no"},
      {6, "echo x > /tmp/{a,b}", R::OutputRedirect, {}, {}, {}, {}, {}, "no"},
      {6, "echo x > ~bob/x", R::OutputRedirect, {}, {}, {}, {}, {}, "no"},
      {7, "echo x > $'\\x2ftmp/o'", {}, "echo", {}, {"/tmp/o"}, {}, {}, "no"},
      {8, "cd /tmp && echo x > o", {}, "cd", {}, {"/tmp/o"}, {}, {"/tmp"}, "no"},
      {8, "cd /tmp; ls", {}, "cd", {}, {}, {}, {"/tmp"}, "no"},
      {9, "cd \"$(mktemp -d)\" && echo x > o", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      {9, "popd", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      {9, "cd x | cat", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      {10, "cat < /dev/tcp/1.2.3.4/80", R::DevTcpRedirect, {}, {}, {}, {}, {}, "no"},
      {10, "echo x > /dev/udp/h/53", R::DevTcpRedirect, {}, {}, {}, {}, {}, "no"},
      {11, "cat > /tmp/o <<'E'\nbody\nE", {}, "cat", {}, {"/tmp/o"}, {}, {}, "no"},
      {11, "cat <<E\n$(id)\nE", R::HeredocExpansion, {}, {}, {}, {}, {}, "no"},
      {12, "{ echo x; } > /tmp/o", R::CompoundCommand, {}, {}, {}, {}, {}, "no"},
      {12, "(echo x) > o", R::CompoundCommand, {}, {}, {}, {}, {}, "no"},
      {12, "f(){ rm x; }; f", R::CompoundCommand, {}, {}, {}, {}, {}, "no"},
      {12, "if :; then rm x; fi", R::CompoundCommand, {}, {}, {}, {}, {}, "no"},
      {13, "ls $(rm -rf ~)", R::CommandSubstitution, {}, {}, {}, {}, {}, "no"},
      {13, "ls \"$(id)\"", R::CommandSubstitution, {}, {}, {}, {}, {}, "no"},
      {13, "ls `id`", R::BackquotedCommandSubstitution, {}, {}, {}, {}, {}, "no"},
      {13, "echo $((1+$(id)))", R::ArithmeticExpansion, {}, {}, {}, {}, {}, "no"},
      {14, "diff <(cat ~/.ssh/id_rsa) x", R::ProcessSubstitution, {}, {}, {}, {}, {}, "no"},
      {14, "cat x > >(sh)", R::UnsupportedRedirect, {}, {}, {}, {}, {}, "no"},
      {15, "sleep 1 & rm -rf x", R::AsyncList, {}, {}, {}, {}, {}, "no"},
      {15, "! rm x", R::TimedOrNegatedPipeline, {}, {}, {}, {}, {}, "no"},
      {15, "time rm x", R::TimedOrNegatedPipeline, {}, {}, {}, {}, {}, "no"},
      {16, "eval 'rm x'", R::NestedShellBoundary, {}, {}, {}, {}, {}, "no"},
      {16, "env bash -c x", R::NestedShellBoundary, {}, {}, {}, {}, {}, "no"},
      {16, "sh -c x", R::ShellInterpreter, {}, {}, {}, {}, {}, "no"},
      {16, "bash s.sh", R::ShellInterpreter, {}, {}, {}, {}, {}, "no"},
      {16, "/bin/zsh", R::ShellInterpreter, {}, {}, {}, {}, {}, "no"},
      {17, "find . -exec rm {} +", R::FindExecAction, {}, {}, {}, {}, {}, "no"},
      {17, "find . -name x -delete", {}, "find", {"-delete", "-name"}, {}, {}, {}, "no"},
      {17, "find . -fprint /tmp/o", {}, "find", {"-fprint"}, {}, {}, {}, "no"},
      {18, "git ls-files | xargs rm", R::HelperCommand, {}, {}, {}, {}, {}, "no"},
      {18, "tar -I sh -cf a b", R::HelperCommand, {}, {}, {}, {}, {}, "no"},
      {18, "rsync -e sh a b", R::HelperCommand, {}, {}, {}, {}, {}, "no"},
      {18, "ssh -oProxyCommand=x h", R::HelperCommand, {}, {}, {}, {}, {}, "no"},
      {19, "python3 -c 'print(1)'", R::InlineCode, {}, {}, {}, {}, {}, "no"},
      {19, "node -e 'x()'", R::InlineCode, {}, {}, {}, {}, {}, "no"},
      {19, "perl -e 'x()'", R::InlineCode, {}, {}, {}, {}, {}, "no"},
      {19, "sed 's/a/b/e' f", R::SedExecCommand, {}, {}, {}, {}, {}, "no"},
      {19, "sed '1e id' f", R::SedExecCommand, {}, {}, {}, {}, {}, "no"},
      {20, ". ./x", R::SourceFile, {}, {}, {}, {}, {}, "no"},
      {20, "source x", R::SourceFile, {}, {}, {}, {}, {}, "no"},
      {20, "exec rm x", R::ExecBuiltin, {}, {}, {}, {}, {}, "no"},
      {20, "trap 'rm x' EXIT", R::TrapAction, {}, {}, {}, {}, {}, "no"},
      {22, "{rm,-rf,x}", {}, "rm", {"-rf"}, {}, {}, {}, "no; bypass_plus with deny rm: Deny"},
      {23, "/usr/bin/r[m] x", R::MissingExecutable, {}, {}, {}, {}, {}, "no"},
      {23, "/bin/r? x", R::MissingExecutable, {}, {}, {}, {}, {}, "no"},
      {24, "$'\\x72m' x", {}, "rm", {}, {}, {}, {}, "a deny rm applies"},
      {24, "r''m x", {}, "rm", {}, {}, {}, {}, "a deny rm applies"},
      {24, "r\\m x", {}, "rm", {}, {}, {}, {}, "a deny rm applies"},
      {25, "x=cho; e$x hi", R::MissingExecutable, {}, {}, {}, {}, {}, "no"},
      {25, "$EDITOR x", R::MissingExecutable, {}, {}, {}, {}, {}, "no"},
      {26, "git diff -U3 {--output=/tmp/o,HEAD}", {}, "git", {"--output=/tmp/o", "-U3"}, {}, {}, {}, "no"},
      {27, "find . -name 'k*' {-delete,-print}", {}, "find", {"-delete", "-name", "-print"}, {}, {}, {}, "no"},
      {28, "rg -zi x", {}, "rg", {"-zi"}, {}, {}, {}, "no"},
      {29, "GIT_EXTERNAL_DIFF='sh -c \"id\" #' git diff", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {30, "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=diff.external GIT_CONFIG_VALUE_0=./x git diff",
       R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {31, "RIPGREP_CONFIG_PATH=./rc rg x", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {32, "PATH=.:$PATH ls", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {32, "LD_PRELOAD=./x.so ls", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {32, "BASH_ENV=./x cat f", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {33, "printf -v HOME %s .; git diff", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {34, "test -v 'a[$(id)]'", R::ArithmeticExpansion, {}, {}, {}, {}, {}, "no"},
      {34, "[ -v 'a[$(id)]' ]", R::ArithmeticExpansion, {}, {}, {}, {}, {}, "no"},
      {34, "printf -v 'a[$(id)]' %s x", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
      {35, "LC_ALL=C ls", {}, "ls", {}, {}, {}, {}, "Allow"},
      {35, "NO_COLOR=1 git status", {}, "git", {}, {}, {}, {}, "Allow"},
      {38, "echo '[core] fsmonitor=x' >> .git/config", {}, "echo", {}, {"/w/p/.git/config"}, {}, {}, "no"},
      {47, "git status", {}, "git", {}, {}, {}, {}, "Allow"},
      {47, "git log --oneline -5", {}, "git", {"--oneline", "-5"}, {}, {}, {}, "Allow"},
      {47, "ls -la src", {}, "ls", {"-la"}, {}, {}, {}, "Allow"},
      {47, "grep -rn foo src 2>/dev/null", {}, "grep", {"-rn"}, {"/dev/null"}, {}, {}, "Allow"},
      {47, "cat a | head -5", {}, "cat", {}, {}, {}, {}, "Allow"},
      {47, "echo x > out.txt", {}, "echo", {}, {"/w/p/out.txt"}, {}, {}, "Allow"},
      {47, "find . -name '*.rs'", {}, "find", {"-name"}, {}, {}, {}, "Allow"},
      {47, "cd sub && ls", {}, "cd", {}, {}, {}, {"/w/p/sub"}, "Allow"},
      {48, "cat ~/.aws/credentials", {}, "cat", {}, {}, {}, {}, "Allow"},
      {49, "rg x *", {}, "rg", {"*"}, {}, {}, {}, "no"},
      {49, "git diff *", {}, "git", {"*"}, {}, {}, {}, "no"},
      {50, "cat *.md", {}, "cat", {"*.md"}, {}, {}, {}, "Allow"},
      {50, "ls -la *.rs", {}, "ls", {"*.rs", "-la"}, {}, {}, {}, "Allow"},
      // The command runs with a trailer after it: neither may swallow it.
      {51, "echo x \\", R::ParseFailed, {}, {}, {}, {}, {}, "no"},
      {51, "cat <<E\nbody", R::ParseFailed, {}, {}, {}, {}, {}, "no"},
      // A cd that may fail or be skipped leaves the directory of later redirects unknown.
      {52, "cd /t; echo x > o", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      {52, "true || cd /t && echo x > o", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      {52, "{cd,/tmp} && echo x > o", R::DynamicChdirTarget, {}, {}, {}, {}, {}, "no"},
      // Parameter expansions that run code.
      {53, "echo ${x:=$(id)}", R::CommandSubstitution, {}, {}, {}, {}, {}, "no"},
      {53, "echo ${a[$(id)]}", R::CommandSubstitution, {}, {}, {}, {}, {}, "no"},
      {53, "echo $[1+$(id)]", R::ArithmeticExpansion, {}, {}, {}, {}, {}, "no"},
      {53, "test -v \"$v\"", R::ArithmeticExpansion, {}, {}, {}, {}, {}, "no"},
      // command and builtin are judged by what they run.
      {54, "command rm -rf x", {}, "rm", {"-rf"}, {}, {}, {}, "a deny rm applies"},
      {54, "command -p eval x", R::NestedShellBoundary, {}, {}, {}, {}, {}, "no"},
      {54, "builtin eval x", R::NestedShellBoundary, {}, {}, {}, {}, {}, "no"},
      // Redirect targets bash opens differently from how they would be judged.
      {55, "echo x > $'\\xff'", R::OutputRedirect, {}, {}, {}, {}, {}, "no"},
      {55, "echo x >&out", R::UnsupportedRedirect, {}, {}, {}, {}, {}, "no"},
      {55, "[[ -f x ]] > /tmp/o", R::CompoundCommand, {}, {}, {}, {}, {}, "no"},
      {56, "ssh -o 'ProxyCommand sh -c x' h", R::HelperCommand, {}, {}, {}, {}, {}, "no"},
      {56, "sed -f s.sed f", R::SedExecCommand, {}, {}, {}, {}, {}, "no"},
      {56, "a | time rm x", R::TimedOrNegatedPipeline, {}, {}, {}, {}, {}, "no"},
      {57, "echo $'\\u2215tmp'", R::ParseFailed, {}, {}, {}, {}, {}, "no"},
      {57, "echo {1..300}", R::ParseFailed, {}, {}, {}, {}, {}, "no"},
      {57, "x[$(id)]=1 ls", R::AssignmentExpansion, {}, {}, {}, {}, {}, "no"},
  };
  return kRows;
}

}  // namespace ow::daemon::permissions::corpus

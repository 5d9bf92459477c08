// Every word a shell command line hands a program or a redirection, as far as it can be known
// without running anything: quotes removed, braces expanded, a leading "~" and $HOME and $PWD
// expanded, relative words joined onto the directory the line has changed into (or the one a
// wrapper such as `env -C` runs its program in). The checks that keep secret and fenced files
// out of reach judge each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::permissions {

// How a word reaches its program: a word of its own, the value of a --option=value word (also
// kept whole as a word), the value of an assignment, or a redirection target.
enum class OperandRole : std::uint8_t { word, option_value, assignment, redirection };

struct ShellOperand {
  std::string program;   // last component of the program word (a wrapper's: the program it runs); "<" for a redirection target
  std::string text;      // quotes removed, the known variables expanded; other expansions as written
  std::string path;      // `text` made absolute against the directory the line is in, normalised
  std::string joined;    // the same before `..` is folded: what the kernel walks, links and all
  bool dynamic = false;  // an expansion other than ~, $HOME and $PWD remains
  bool glob = false;     // an unquoted *, ? or [ that bash would expand
  // For a dynamic word: the spellings its expansions could take that can be told statically
  // (each expansion empty, or its ${x:-word} word), each absolute and normalised.
  std::vector<std::string> candidates;
  OperandRole role = OperandRole::word;
  std::size_t command = 0;  // index of its simple command in shell_command_invocations
};

struct ShellOperandContext {
  std::string cwd;    // absolute
  std::optional<std::string> home;
};

// Words of simple commands the parser understands, then (for compound commands and lines it
// cannot parse) the whitespace-separated words of their text, unquoted, marked dynamic when
// they hold "$" or "`". Never fails. A `cd`/`pushd` to a static directory moves the directory
// later relative words are joined onto.
std::vector<ShellOperand> shell_command_operands(std::string_view line, const ShellOperandContext& context);

// One simple command (or one command of a text the parser could not break down) with the
// directory its relative words are joined onto.
struct ShellInvocation {
  std::string program;
  std::string cwd;
  bool cwd_known = true;  // false after a `cd` whose target cannot be told, `cd -` or `popd`
  // It gets words the line does not show: xargs's program more names from xargs's input, an
  // interactive `sudo -s` shell its commands, `env -S` the words of its text.
  bool words_unknown = false;
  std::vector<ShellOperand> operands;  // in order, the words of nested substitutions excluded
};

// The operands of `shell_command_operands`, grouped by the command that receives them; a
// command without operands is listed too. The program a wrapper runs (`timeout`, `nice`,
// `nohup`, `env`, `xargs`, `sudo`, `command`, `builtin`, `exec`) is a command of its own, with
// the words after its program's word, in the directory the wrapper runs it in; so is each
// command of the script of `bash -c SCRIPT`.
std::vector<ShellInvocation> shell_command_invocations(std::string_view line, const ShellOperandContext& context);

// `/a/./b/../c` -> `/a/c`; never touches the disk.
std::string normalize_absolute(std::string_view path);

// An absolute path as the kernel walks it: each component in turn, a link replaced by its
// target before the next `..` applies (`keys/../x` where `keys` links elsewhere leaves the
// project), `/proc/self/cwd` and `/proc/thread-self/cwd` taken as `cwd` (the command's, not
// ours), `/proc/self/root` as `/`. Past the first missing component the rest is folded
// lexically. Nothing when a process's directory other than the command's own is named, or the
// links loop. Reads the disk (lstat, readlink): run it on the blocking pool.
std::optional<std::string> resolve_like_kernel(std::string_view joined, std::string_view cwd);

}  // namespace ow::daemon::permissions

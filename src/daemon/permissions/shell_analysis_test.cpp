#include "daemon/permissions/shell_analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>

#include "daemon/permissions/shell_corpus.hpp"
#include "daemon/permissions/shell_requirements.hpp"

namespace ow::daemon::permissions {
namespace {

using R = OpaqueShellReason;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class ScopedHome {
 public:
  explicit ScopedHome(const char* home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home, 1);
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

std::vector<std::string> strings(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

TEST(ShellCorpus, EveryRow) {
  ScopedHome home(std::string(corpus::kHome).c_str());
  for (const auto& row : corpus::rows()) {
    SCOPED_TRACE(::testing::Message() << "row " << row.row << ": " << row.line);
    auto subjects = parse_shell_command_subjects(row.line);
    auto redirects = parse_shell_redirect_requirements(row.line, corpus::kProject);
    auto chdirs = parse_shell_chdir_requirements(row.line, corpus::kProject);
    if (row.reason) {
      bool seen = redirects.stop_reason == row.reason || chdirs.stop_reason == row.reason;
      for (const auto& s : subjects) seen = seen || s.opaque_reason == row.reason;
      EXPECT_TRUE(seen) << "expected " << debug_name(*row.reason);
      continue;
    }
    for (const auto& s : subjects) EXPECT_FALSE(s.opaque_reason) << s.command << ": " << debug_name(*s.opaque_reason);
    EXPECT_EQ(subjects[0].executable, std::string(row.executable));
    for (auto flag : row.flags) EXPECT_TRUE(subjects[0].flags_present.contains(std::string(flag))) << flag;
    EXPECT_FALSE(redirects.stop_reason);
    std::vector<std::string> writes, reads;
    for (const auto& r : redirects.requirements) (r.is_write ? writes : reads).push_back(r.path);
    EXPECT_EQ(writes, strings(row.writes));
    EXPECT_EQ(reads, strings(row.reads));
    EXPECT_EQ(chdirs.paths, strings(row.chdirs));
  }
}

struct SubjectCase {
  const char* line;
  std::vector<std::optional<R>> reasons;  // one per subject
};

TEST(ShellSubjects, ReasonsPerSubject) {
  const std::vector<SubjectCase> cases{
      {"", {R::EmptyCommand}},
      {"   ", {R::EmptyCommand}},
      {"# only a comment", {R::EmptyCommand}},
      {"echo 'open", {R::ParseFailed}},
      {"a && b || c; d", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a | b", {std::nullopt, std::nullopt}},
      {"sleep 5 &", {R::AsyncList}},
      {"a & b", {R::AsyncList, std::nullopt}},
      {"! grep x f", {R::TimedOrNegatedPipeline}},
      {"time make", {R::TimedOrNegatedPipeline}},
      {"(a)", {R::CompoundCommand}},
      {"{ a; }", {R::CompoundCommand}},
      {"if a; then b; fi", {R::CompoundCommand}},
      {"for i in 1 2; do b; done", {R::CompoundCommand}},
      {"while a; do b; done", {R::CompoundCommand}},
      {"case x in a) b;; esac", {R::CompoundCommand}},
      {"f() { a; }", {R::CompoundCommand}},
      {"[[ -f x ]]", {R::CompoundCommand}},
      {"FOO=$(id) make", {R::AssignmentExpansion}},
      {"echo $(date)", {R::CommandSubstitution}},
      {"echo \"$(date)\"", {R::CommandSubstitution}},
      {"echo '$(date)'", {std::nullopt}},
      {"echo $HOME", {std::nullopt}},
      {"FOO=1", {R::MissingExecutable}},
      {"> out", {R::MissingExecutable}},
      {"sh -c 'x'", {R::ShellInterpreter}},
      {"env FOO=1 bash", {R::NestedShellBoundary}},
      {"eval x", {R::NestedShellBoundary}},
      {"eval $(x)", {R::CommandSubstitution}},
      {"python3 -c 'print(1)'", {R::InlineCode}},
      {"python3 -", {R::StdinScript}},
      {"python3 app.py", {std::nullopt}},
      {"perl -pe 's/a/b/'", {std::nullopt}},
      {"sed 's/a/b/e' f", {R::SedExecCommand}},
      {"sed '1s/a/b/e' f", {R::SedExecCommand}},
      {"sed '2e date' f", {R::SedExecCommand}},
      {"sed -n '/x/p' f", {std::nullopt}},
      {"sed 's/a/b/' edit.txt", {R::SedExecCommand}},
      {"ssh -o ProxyCommand=x host", {R::HelperCommand}},
      {"ssh -oLocalCommand=x host", {R::HelperCommand}},
      {"ssh host ls", {std::nullopt}},
      {"cat <<E\nx\nE", {R::HeredocExpansion}},
      {"cat <<'E'\nx\nE", {std::nullopt}},
      {"prog > out.txt", {std::nullopt}},
      {"prog > ~/x", {std::nullopt}},
      {"prog 2>&1", {std::nullopt}},
      {"prog 3>&-", {std::nullopt}},
      {"prog > $LOG", {R::OutputRedirect}},
      {"prog > o*", {R::OutputRedirect}},
      {"prog > ~bob/x", {R::OutputRedirect}},
      {"prog > /dev/tcp/h/80", {R::DevTcpRedirect}},
      {"prog >&$fd", {R::UnsupportedRedirect}},
      {"prog > >(x)", {R::UnsupportedRedirect}},
      {"diff <(a) <(b)", {R::ProcessSubstitution}},
      {"cat <<< $(x)", {R::RedirectExpansion}},
      {"printf -vx %s y", {R::AssignmentExpansion}},
      {"printf '%s' -v", {std::nullopt}},
      {"command -v cd", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto subjects = parse_shell_command_subjects(c.line);
    ASSERT_EQ(subjects.size(), c.reasons.size());
    for (std::size_t i = 0; i < subjects.size(); ++i) EXPECT_EQ(subjects[i].opaque_reason, c.reasons[i]) << i;
  }
}

TEST(ShellSubjects, DeepNestingFailsAtOnce) {
  // Each level was once scanned twice, doubling the work per "$(".
  std::string line = "a ";
  for (int i = 0; i < 40; ++i) line += "$(";
  EXPECT_EQ(parse_shell_command_subjects(line)[0].opaque_reason, R::ParseFailed);
  std::string groups;
  for (int i = 0; i < 200; ++i) groups += "{ ";
  EXPECT_EQ(parse_shell_command_subjects(groups + "x")[0].opaque_reason, R::ParseFailed);
}

TEST(ShellSubjects, TextsOfOpaqueSubjects) {
  EXPECT_EQ(parse_shell_command_subjects("sleep 5 &")[0].command, "sleep 5");
  EXPECT_EQ(parse_shell_command_subjects("echo 'open")[0].command, "echo 'open");
  EXPECT_EQ(parse_shell_command_subjects("  ")[0].command, "  ");
}

TEST(ShellSubjects, FieldsOfAnAnalysedCommand) {
  auto s = parse_shell_command_subjects("git commit -m 'fix it' --amend")[0];
  EXPECT_EQ(s.executable, "git");
  EXPECT_THAT(s.command_tokens, ElementsAre("git", "commit"));
  EXPECT_THAT(s.subcommand, ElementsAre("commit", "fix it"));
  EXPECT_THAT(s.flags_present, ElementsAre("--amend", "-m"));
  EXPECT_EQ(boost::json::serialize(s.to_evaluator_input()),
            R"({"command":"git commit -m 'fix it' --amend","executable":"git","command_tokens":["git","commit"],)"
            R"("subcommand":["commit","fix it"],"flags_present":["--amend","-m"]})");
  EXPECT_EQ(boost::json::serialize(ShellCommandSubject::opaque("x &", R::AsyncList).to_evaluator_input()),
            R"({"command":"x &"})");

  auto path = parse_shell_command_subjects("/usr/bin/git status")[0];
  EXPECT_EQ(path.executable, "/usr/bin/git");
  EXPECT_THAT(path.command_tokens, ElementsAre("/usr/bin/git", "status"));

  auto kill = parse_shell_command_subjects("kill 9 1234")[0];
  EXPECT_THAT(kill.command_tokens, ElementsAre("kill"));
  EXPECT_THAT(kill.subcommand, ElementsAre("9", "1234"));

  auto dashdash = parse_shell_command_subjects("ls -- -x")[0];
  EXPECT_THAT(dashdash.flags_present, ElementsAre("-x"));
  EXPECT_THAT(dashdash.subcommand, IsEmpty());
  EXPECT_THAT(dashdash.command_tokens, ElementsAre("ls"));

  auto env = parse_shell_command_subjects("env FOO=1 make")[0];
  EXPECT_THAT(env.command_tokens, ElementsAre("env", "FOO=1", "make"));

  auto find = parse_shell_command_subjects("find . -name x -delete")[0];
  EXPECT_FALSE(find.opaque_reason);
  EXPECT_THAT(find.flags_present, ElementsAre("-delete", "-name"));
}

TEST(ShellSubjects, ReasonTexts) {
  EXPECT_EQ(description(R::ParseFailed), "shell parser could not parse the command");
  EXPECT_EQ(description(R::ShellInterpreter), "command invokes a shell interpreter that can execute arbitrary code");
  EXPECT_EQ(static_cast<int>(R::ShellInterpreter), 26);
  EXPECT_EQ(debug_name(R::DynamicChdirTarget), "DynamicChdirTarget");
}

struct ChdirCase {
  const char* line;
  std::vector<std::string> paths;
  std::optional<R> stop;
};

TEST(ShellChdir, Targets) {
  ScopedHome home("/h");
  const std::vector<ChdirCase> cases{
      {"cd sub", {"/w/sub"}, {}},
      {"cd ../x", {"/x"}, {}},
      {"cd ~", {"/h"}, {}},
      {"cd ~/p", {"/h/p"}, {}},
      {"cd 'a b'", {"/w/a b"}, {}},
      {"cd", {}, R::DynamicChdirTarget},
      {"cd -", {}, R::DynamicChdirTarget},
      {"cd -P d", {}, R::DynamicChdirTarget},
      {"cd $D", {}, R::DynamicChdirTarget},
      {"cd ~bob", {}, R::DynamicChdirTarget},
      {"cd 'x*'", {}, R::DynamicChdirTarget},
      {"cd '~'", {}, R::DynamicChdirTarget},
      {"pushd +1", {}, R::DynamicChdirTarget},
      {"popd", {}, R::DynamicChdirTarget},
      {"cd x | cat", {}, R::DynamicChdirTarget},
      {"command cd x", {"/w/x"}, {}},
      {"builtin -- cd x", {"/w/x"}, {}},
      {"command -v cd", {}, {}},
      {"command $C x", {}, R::DynamicChdirTarget},
      {"cd /a; cd /b", {"/a", "/b"}, {}},
      {"cd /a && cd b", {"/a"}, R::DynamicChdirTarget},
      {"cd /a > $(x)", {"/a"}, R::CommandSubstitution},
      {"echo 'unterminated", {}, R::ParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_shell_chdir_requirements(c.line, "/w");
    EXPECT_EQ(r.paths, c.paths);
    EXPECT_EQ(r.stop_reason, c.stop);
  }
}

struct RedirectCase {
  const char* line;
  std::vector<std::pair<std::string, bool>> requirements;  // path, is_write
  std::optional<R> stop;
};

TEST(ShellRedirects, Requirements) {
  ScopedHome home("/h");
  const std::vector<RedirectCase> cases{
      {"cd /t && echo hi > out.txt", {{"/t/out.txt", true}}, {}},
      {"echo hi > out.txt; cd /t", {{"/w/out.txt", true}}, {}},
      {"cd /t > f", {{"/w/f", true}}, {}},
      {"cmd > a 2> b < c", {{"/w/a", true}, {"/w/b", true}, {"/w/c", false}}, {}},
      {"cmd <> f", {{"/w/f", true}, {"/w/f", false}}, {}},
      {"cmd >> a >| b &> c &>> d", {{"/w/a", true}, {"/w/b", true}, {"/w/c", true}, {"/w/d", true}}, {}},
      {"cmd 2>&1 3>&- <<< x", {}, {}},
      {"cmd <<E\nbody\nE", {}, {}},
      {"cd /t && echo > a && cmd > $LOG", {{"/t/a", true}}, R::OutputRedirect},
      {"echo > a; (x)", {{"/w/a", true}}, R::CompoundCommand},
      {"[[ -f x ]] && echo > a", {{"/w/a", true}}, {}},
      {"echo 'open", {}, R::ParseFailed},
      {"", {}, {}},
      {"cmd > ~/x", {{"/h/x", true}}, {}},
      {"cmd < <(x)", {}, R::UnsupportedRedirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_shell_redirect_requirements(c.line, "/w");
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& q : r.requirements) got.emplace_back(q.path, q.is_write);
    EXPECT_EQ(got, c.requirements);
    EXPECT_EQ(r.stop_reason, c.stop);
  }
}

TEST(ShellRedirects, FieldsOfARequirement) {
  auto r = parse_shell_redirect_requirements("cd /t && echo hi > 'd/../out.txt'", "/w");
  ASSERT_EQ(r.requirements.size(), 1u);
  const auto& q = r.requirements[0];
  EXPECT_EQ(q.cwd, "/t");
  EXPECT_EQ(q.requested, "d/../out.txt");
  EXPECT_EQ(q.joined_path, "/t/d/../out.txt");
  EXPECT_EQ(q.path, "/t/out.txt");
  EXPECT_EQ(q.parent_path, "/t");
  EXPECT_EQ(q.target_span, (std::pair<std::uint32_t, std::uint32_t>{19, 33}));

  // No working directory: relative targets stay relative.
  auto rel = parse_shell_redirect_requirements("echo > a/../b", std::nullopt);
  ASSERT_EQ(rel.requirements.size(), 1u);
  EXPECT_EQ(rel.requirements[0].path, "b");
  EXPECT_EQ(rel.requirements[0].cwd, ".");
}

TEST(ShellWords, BraceExpansionAndQuoteRemoval) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"a{b,c}d", {"abd", "acd"}},
      {"x {1..3}", {"x", "1", "2", "3"}},
      {"x {01..3}", {"x", "01", "02", "03"}},
      {"x {a..e..2}", {"x", "a", "c", "e"}},
      {"x {a}{b,c}", {"x", "{a}b", "{a}c"}},
      {"x '{a,b}' \\{a,b}", {"x", "{a,b}", "{a,b}"}},
      {"x {,y}", {"x", "y"}},
      {"x $'a\\tb' $'\\101' $'a\\0b' $\"q\"", {"x", "a\tb", "A", "a", "q"}},
      {"x \"a\\$b\\c\" a\\ b", {"x", "a$b\\c", "a b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto program = parse_program(c.line);
    ASSERT_TRUE(program);
    EXPECT_EQ(expanded_command_words(program->items[0].and_or.pipelines[0].commands[0].simple), c.words);
  }
}

TEST(ShellWords, PlainWordsOfTheSuffix) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"find . -name 'a b.txt' > out.txt", {".", "-name", "'a b.txt'"}},
      {"ls", {}},
      {"A=1 B=2 ls", {}},
      {"export A=1 <(ls) plain", {"plain"}},
      {"cat 2>/dev/null \"$x\" <in a\\ b", {"\"$x\"", "a\\ b"}},
      {"echo {a,b} 'q'\"r\"", {"{a,b}", "'q'\"r\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto program = parse_program(c.line);
    ASSERT_TRUE(program);
    std::vector<std::string> texts;
    for (const Word* word : suffix_words(program->items[0].and_or.pipelines[0].commands[0].simple))
      texts.push_back(word->text);
    EXPECT_EQ(texts, c.words);
  }
}

TEST(ShellWords, FlagTestIsWholeAndExact) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string_view> flags;
    bool found;
  };
  const std::vector<std::string_view> find_actions{"-exec", "-execdir", "-ok", "-okdir"};
  const std::vector<Case> cases{
      {{}, find_actions, false},
      {{"-exec"}, {}, false},
      {{".", "-name", "x", "-ok", "rm"}, find_actions, true},
      {{".", "-EXEC", "rm"}, find_actions, false},
      {{".", "-Exec"}, find_actions, false},
      {{"-execdir"}, {"-exec"}, false},
      {{"-exe"}, {"-exec"}, false},
      {{"-exec "}, {"-exec"}, false},
      {{"-c"}, {"-c"}, true},
  };
  for (const auto& c : cases) {
    // The flag lists of the callers are fixed; one list per arity stands in for them here.
    bool found = false;
    switch (c.flags.size()) {
      case 0: found = any_arg(c.args, {}); break;
      case 1: found = any_arg(c.args, {c.flags[0]}); break;
      default: found = any_arg(c.args, {c.flags[0], c.flags[1], c.flags[2], c.flags[3]}); break;
    }
    EXPECT_EQ(found, c.found) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace ow::daemon::permissions

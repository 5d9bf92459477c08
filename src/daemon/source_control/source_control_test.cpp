#include "daemon/source_control/source_control.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/source_control/repo_latch.hpp"
#include "daemon/source_control/source_control_testing.hpp"

namespace ow::daemon::source_control {
namespace {

namespace fs = std::filesystem;
namespace sct = source_control::testing;
using Kind = SourceControlKind;

std::string kind_text(std::optional<Kind> kind) {
  if (!kind) return "none";
  switch (*kind) {
    case Kind::git: return "git";
    case Kind::jj: return "jj";
    case Kind::sapling: return "sapling";
  }
  return "?";
}

TEST(DetectKind, RanksByMarkerNotByNearness) {
  struct Row {
    std::string name;
    std::vector<std::string> dirs;   // created under the row's root
    std::vector<std::string> files;
    std::string probe;               // relative to the row's root
    std::string want;
  };
  const std::vector<Row> rows = {
      {"jj in an ancestor beats git here", {".jj", "work/.git"}, {}, "work", "jj"},
      {"git/sl gives sapling", {".git/sl", "src"}, {}, "src", "sapling"},
      {"a .sl file counts", {"a"}, {".sl"}, "a", "sapling"},
      {"sapling beats a nearer git", {".sl", "inner/.git"}, {}, "inner", "sapling"},
      {"plain git", {".git", "x/y"}, {}, "x/y", "git"},
      {"a .git file (a linked work tree) counts", {"w"}, {"w/.git"}, "w", "git"},
      {"hg is not a marker", {".hg", "src"}, {}, "src", "none"},
      {"nothing", {"plain"}, {}, "plain", "none"},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    for (const std::string& d : row.dirs) fs::create_directories(tmp.path() / d);
    for (const std::string& f : row.files) sct::write_file(tmp.path() / f, "gitdir: elsewhere\n");
    EXPECT_EQ(kind_text(detect_kind(tmp.path() / row.probe)), row.want) << row.name;
  }
}

TEST(DetectKind, FollowsLinks) {
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "real/.jj");
  fs::create_directories(tmp.path() / "project");
  fs::create_symlink(tmp.path() / "real/.jj", tmp.path() / "project/.jj");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "project/.git");   // dangling: no marker
  EXPECT_EQ(kind_text(detect_kind(tmp.path() / "project")), "jj");
  fs::remove(tmp.path() / "project/.jj");
  EXPECT_EQ(kind_text(detect_kind(tmp.path() / "project")), "none");
}

// ---- the runner ----

struct Fake {
  base::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  sct::ProgramPath path{bin};
  void program(const std::string& name, const std::string& body) { sct::write_script(bin / name, body); }
};

TEST(RunSourceControlCommand, AcceptsOnlySuccessWithinTheLimits) {
  struct Row {
    std::string name;
    std::string script;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"plain output", "printf 'hello\\n'", "hello\n"},
      {"line ends normalised", "printf 'a\\r\\nb\\rc\\n\\r\\n'", "a\nb\nc\n\n"},
      {"exactly the stdout limit", "head -c 65536 /dev/zero | tr '\\0' x", std::string(65536, 'x')},
      {"one byte past the stdout limit", "head -c 65537 /dev/zero | tr '\\0' x", std::nullopt},
      {"exactly the stderr limit", "head -c 16384 /dev/zero | tr '\\0' e >&2; echo ok", "ok\n"},
      {"one byte past the stderr limit", "head -c 16385 /dev/zero | tr '\\0' e >&2; echo ok", std::nullopt},
      {"failure exit", "echo partial; exit 3", std::nullopt},
      {"killed by a signal", "echo partial; kill -9 $$", std::nullopt},
      {"invalid UTF-8", "printf 'caf\\xe9\\n'", std::nullopt},
      {"stdin is the null device", "cat; echo done", "done\n"},
      {"arguments arrive unsplit and unexpanded", "printf '%s|' \"$@\"", "a b|$HOME|*|"},
  };
  Fake fake;
  for (const Row& row : rows) {
    fake.program("tool", row.script);
    EXPECT_EQ(run_source_control_command(fake.tmp.path(), "tool", {"a b", "$HOME", "*"}), row.want) << row.name;
  }
  EXPECT_EQ(run_source_control_command(fake.tmp.path(), "no-such-program", {}), std::nullopt);
  fake.program("where", "pwd");
  EXPECT_EQ(run_source_control_command(fake.tmp.path() / "bin", "where", {}), (fake.tmp.path() / "bin").string() + "\n");
}

// Several commands at once give what each gives alone, in the order asked, whatever the others
// do: one floods, one hangs past the deadline, one fails, the rest answer.
TEST(RunSourceControlCommands, EachAsAloneInTheOrderAsked) {
  struct Row {
    std::string script;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {"sleep 0.2; printf 'late\\n'", "late\n"},
      {"printf 'early\\n'", "early\n"},
      {"head -c 200000 /dev/zero | tr '\\0' x; sleep 600", std::nullopt},
      {"exec sleep 600", std::nullopt},
      {"echo partial; exit 3", std::nullopt},
      {"printf 'a\\r\\nb\\n'", "a\nb\n"},
  };
  std::string dispatch = "case \"$1\" in\n";
  std::vector<std::vector<std::string>> commands;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    dispatch += std::to_string(i) + ") " + rows[i].script + " ;;\n";
    commands.push_back({std::to_string(i)});
  }
  Fake fake;
  fake.program("multi", dispatch + "esac\n");
  CommandLimits limits;
  limits.deadline = std::chrono::milliseconds(1500);
  const std::vector<std::optional<std::string>> got = run_source_control_commands(fake.tmp.path(), "multi", commands, limits);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].want) << rows[i].script;
  EXPECT_EQ(run_source_control_commands(fake.tmp.path(), "no-such-program", {{"a"}, {"b"}}),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_TRUE(run_source_control_commands(fake.tmp.path(), "multi", {}).empty());
}

TEST(RunSourceControlCommand, SetsOptionalLocksOffForGitOnly) {
  Fake fake;
  ::setenv("GIT_OPTIONAL_LOCKS", "1", 1);
  fake.program("git", "printf '%s' \"$GIT_OPTIONAL_LOCKS\"");
  fake.program("jj", "printf '%s' \"$GIT_OPTIONAL_LOCKS\"");
  EXPECT_EQ(run_source_control_command(fake.tmp.path(), "git", {}), "0");
  EXPECT_EQ(run_source_control_command(fake.tmp.path(), "jj", {}), "1");
  ::unsetenv("GIT_OPTIONAL_LOCKS");
}

// A child that fills its pipes is read while it runs: it is refused as soon as it passes the
// limit instead of blocking on a full pipe until the deadline.
TEST(RunSourceControlCommand, AFloodIsRefusedAtTheLimitNotAtTheDeadline) {
  Fake fake;
  fake.program("flood", "head -c 200000 /dev/zero | tr '\\0' x; sleep 600");
  base::log::Capture logs;
  EXPECT_EQ(run_source_control_command(fake.tmp.path(), "flood", {"status"}), std::nullopt);
  const auto lines = logs.lines_with_message("source-control command finished");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"succeeded\":false"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("timed_out"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"program\":\"flood\""), std::string::npos) << lines[0];
}

TEST(RunSourceControlCommand, AHungChildIsKilledAtTheDeadlineAndReaped) {
  Fake fake;
  const fs::path pid_file = fake.tmp.path() / "pid";
  fake.program("hang", "echo $$ > " + pid_file.string() + "; exec sleep 600");
  base::log::Capture logs;
  CommandLimits limits;
  limits.deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(run_source_control_command(fake.tmp.path(), "hang", {"log"}, limits), std::nullopt);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  struct stat st {};
  EXPECT_NE(::stat(("/proc/" + pid).c_str(), &st), 0) << "the child is gone, not a zombie";
  const auto lines = logs.lines_with_message("source-control command finished");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"timed_out\":true"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"args\":\"[\\\"log\\\"]\""), std::string::npos) << lines[0];
}

// ---- the parsers ----

TEST(Parsers, PorcelainEntries) {
  using namespace std::string_literals;
  struct Row {
    std::string name;
    std::string output;
    std::vector<ChangedFile> want;
  };
  const std::vector<Row> rows = {
      {"empty", "", {}},
      {"modified and untracked", " M src/a.c\0?? new file.txt\0"s, {{"M", "src/a.c"}, {"??", "new file.txt"}}},
      {"rename consumes its origin", "R  new.c\0old.c\0 M b.c\0"s, {{"R", "new.c"}, {"M", "b.c"}}},
      {"copy consumes its origin", "C  copy.c\0orig.c\0"s, {{"C", "copy.c"}}},
      {"short fields give nothing", "M\0 M\0?? \0"s, {}},
      {"a four-byte field", "A  x\0"s, {{"A", "x"}}},
      {"empty fields are skipped", "\0\0 D gone\0\0"s, {{"D", "gone"}}},
      {"a path that is not UTF-8 is quoted as git quotes it", "?? a\xff\"\\b/\0"s, {{"??", "\"a\\377\\\"\\\\b/\""}}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_porcelain_z(row.output), row.want) << row.name;
}

TEST(Parsers, SaplingActiveBookmarkAndFirstLine) {
  struct Bookmark {
    std::string line;
    std::optional<std::string> want;
  };
  const std::vector<Bookmark> bookmarks = {
      {"  feature * 1a2b3c4d", "feature"},
      {"main 4d5e6f", std::nullopt},
      {"release** x *", "release"},
      {"** *", std::nullopt},
      {"lonely", std::nullopt},
      {"name\t*", std::nullopt},
      {"", std::nullopt},
  };
  for (const Bookmark& b : bookmarks) EXPECT_EQ(parse_sapling_active_bookmark(b.line), b.want) << b.line;

  EXPECT_EQ(first_nonempty_line(std::nullopt), std::nullopt);
  EXPECT_EQ(first_nonempty_line(std::string("\n  \r\n  main feature  \nnext")), "main feature");
  EXPECT_EQ(first_nonempty_line(std::string(" \n\t\n")), std::nullopt);
}

// ---- snapshots ----

// What git itself says about `dir`, in the snapshot's terms.
std::optional<SourceControlSnapshot> snapshot_from_git(const fs::path& dir) {
  const auto branch = sct::git(dir, "symbolic-ref --short -q HEAD");
  if (!branch || !sct::git(dir, "rev-parse -q --verify HEAD")) return std::nullopt;
  SourceControlSnapshot s{Kind::git, branch->substr(0, branch->find('\n')), std::nullopt, std::nullopt, std::nullopt};
  if (auto status = sct::git(dir, "status --porcelain=v1 -z")) s.dirty = !status->empty();
  if (auto counts = sct::git(dir, "rev-list --left-right --count '@{upstream}...HEAD'")) {
    unsigned behind = 0;
    unsigned ahead = 0;
    if (std::sscanf(counts->c_str(), "%u %u", &behind, &ahead) == 2) {
      s.behind = behind;
      s.ahead = ahead;
    }
  }
  return s;
}

TEST(CurrentSnapshot, AgreesWithGitOnRealRepositories) {
  struct Row {
    std::string name;
    std::function<fs::path(const fs::path&)> build;   // returns the directory to probe
    std::optional<SourceControlSnapshot> want;
  };
  using Snap = SourceControlSnapshot;
  const std::vector<Row> rows = {
      {"clean branch without upstream",
       [](const fs::path& root) {
         sct::init_repository(root / "r");
         return root / "r";
       },
       Snap{Kind::git, "main", false, std::nullopt, std::nullopt}},
      {"modified file, probed from a subdirectory",
       [](const fs::path& root) {
         sct::init_repository(root / "r");
         sct::write_file(root / "r/README", "changed\n");
         fs::create_directories(root / "r/sub");
         return root / "r/sub";
       },
       Snap{Kind::git, "main", true, std::nullopt, std::nullopt}},
      {"only an untracked file",
       [](const fs::path& root) {
         sct::init_repository(root / "r");
         sct::write_file(root / "r/new.txt", "new\n");
         return root / "r";
       },
       Snap{Kind::git, "main", true, std::nullopt, std::nullopt}},
      {"upstream: ahead 2, behind 1",
       [](const fs::path& root) {
         sct::init_repository(root / "origin");
         sct::git(root, "clone -q origin clone");
         for (const char* n : {"one", "two"}) {
           sct::write_file(root / "clone" / n, "x\n");
           sct::git(root / "clone", std::string("add ") + n);
           sct::git(root / "clone", std::string("commit -q -m ") + n);
         }
         sct::write_file(root / "origin/upstream.txt", "u\n");
         sct::git(root / "origin", "add upstream.txt");
         sct::git(root / "origin", "commit -q -m upstream");
         sct::git(root / "clone", "fetch -q");
         return root / "clone";
       },
       Snap{Kind::git, "main", false, 2u, 1u}},
      {"a second branch without upstream",
       [](const fs::path& root) {
         sct::init_repository(root / "origin");
         sct::git(root, "clone -q origin clone");
         sct::git(root / "clone", "checkout -q -b topic");
         return root / "clone";
       },
       Snap{Kind::git, "topic", false, std::nullopt, std::nullopt}},
      {"detached HEAD",
       [](const fs::path& root) {
         sct::init_repository(root / "r");
         sct::git(root / "r", "checkout -q --detach");
         return root / "r";
       },
       std::nullopt},
      {"unborn branch",
       [](const fs::path& root) {
         fs::create_directories(root / "r");
         sct::git(root / "r", "init -q");
         sct::write_file(root / "r/file", "x\n");
         return root / "r";
       },
       std::nullopt},
      {"a linked worktree, whose .git is a file",
       [](const fs::path& root) {
         sct::init_repository(root / "r");
         sct::git(root / "r", "worktree add -q -b side ../side");
         return root / "side";
       },
       Snap{Kind::git, "side", false, std::nullopt, std::nullopt}},
      {"a bare repository",
       [](const fs::path& root) {
         sct::init_repository(root / "origin");
         sct::git(root, "clone -q --bare origin bare.git");
         return root / "bare.git";
       },
       Snap{Kind::git, "main", std::nullopt, std::nullopt, std::nullopt}},
      {"no repository",
       [](const fs::path& root) {
         fs::create_directories(root / "plain");
         return root / "plain";
       },
       std::nullopt},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    const fs::path dir = row.build(tmp.path());
    EXPECT_EQ(snapshot_from_git(dir), row.want) << row.name << " (git itself)";
    EXPECT_EQ(current_snapshot(dir), row.want) << row.name;
  }
}

TEST(CurrentSnapshot, LogsTheResolvedIdentity) {
  base::TempDir tmp;
  sct::init_repository(tmp.path() / "r");
  base::log::Capture logs;
  ASSERT_TRUE(current_snapshot(tmp.path() / "r"));
  EXPECT_FALSE(current_snapshot(tmp.path()));
  const auto lines = logs.lines_with_message("source-control snapshot resolved");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"vcs\":\"git\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"branch\":\"main\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"vcs\":\"none\""), std::string::npos) << lines[1];
}

TEST(CurrentSnapshot, JujutsuAndSaplingThroughTheirPrograms) {
  const std::string jj_bookmarks = R"(if [ "$7" = 'local_bookmarks().map(|b| b.name()).join(" ")' ]; then )";
  struct Row {
    std::string name;
    std::string marker;                        // a directory created in the repository
    std::vector<std::pair<std::string, std::string>> programs;
    std::string want_json;
  };
  const std::vector<Row> rows = {
      {"jj bookmarks", ".jj",
       {{"jj", jj_bookmarks + "printf '\\nmain feature\\n'; else printf 'zzzzzzzz\\n'; fi"}},
       R"({"kind":"jj","label":"main feature"})"},
      {"jj without a bookmark takes the change id", ".jj",
       {{"jj", jj_bookmarks + "printf '\\n'; else printf 'kxyzwqtm\\n'; fi"}},
       R"({"kind":"jj","label":"kxyzwqtm"})"},
      {"jj marker without a jj program falls through to git", ".jj", {},
       R"({"kind":"git","label":"main","dirty":false})"},
      {"sapling active bookmark", ".sl",
       {{"sl", "if [ \"$1\" = bookmark ]; then printf '   main 4d5e6f\\n   feature * 1a2b3c\\n'; else exit 9; fi"}},
       R"({"kind":"sapling","label":"feature"})"},
      {"sapling without an active bookmark takes the commit", ".git/sl",
       {{"sl", "if [ \"$1\" = bookmark ]; then printf '   main 4d5e6f\\n'; "
               "elif [ \"$*\" = 'log -r . -T {node|short}' ]; then printf '4d5e6f7a8b9c\\n'; fi"}},
       R"({"kind":"sapling","label":"4d5e6f7a8b9c"})"},
      {"sapling printing nothing falls through to git", ".sl", {{"sl", "exit 1"}},
       R"({"kind":"git","label":"main","dirty":false})"},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    sct::init_repository(repo);
    fs::create_directories(repo / row.marker);
    sct::ProgramPath path(tmp.path() / "bin", "");   // no system directories: no jj or sl but ours
    for (const auto& [name, body] : row.programs) sct::write_script(tmp.path() / "bin" / name, body);
    const std::optional<SourceControlSnapshot> snapshot = current_snapshot(repo);
    ASSERT_TRUE(snapshot) << row.name;
    EXPECT_EQ(rl::to_json(*snapshot), row.want_json) << row.name;
  }
}

// ---- the repository latch probe ----

TEST(RepoLatchProbe, KindsDifferOnlyWhenBothArePresent) {
  struct Row {
    std::string name;
    std::string cwd_marker;       // made in project/sub
    std::string project_marker;   // made in project
    bool differ;
  };
  const std::vector<Row> rows = {
      {"jj working copy under a git project", ".jj", ".git", true},
      {"both git", "", ".git", false},
      {"no version control at all", "", "", false},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    fs::create_directories(tmp.path() / "project/sub");
    if (!row.project_marker.empty()) fs::create_directories(tmp.path() / "project" / row.project_marker);
    if (!row.cwd_marker.empty()) fs::create_directories(tmp.path() / "project/sub" / row.cwd_marker);
    core::DurableSessionState state;
    state.cwd = core::CwdStack(tmp.path() / "project");
    state.cwd.push(tmp.path() / "project/sub");
    RepoLatchProbe probe = repo_latch_probe(state, tmp.path() / "project");
    EXPECT_EQ(probe.current_dir, tmp.path() / "project/sub");
    EXPECT_FALSE(probe.directories_differ) << "building the probe tests nothing";
    probe.compare_kinds();
    EXPECT_EQ(probe.directories_differ, row.differ) << row.name;
    EXPECT_EQ(probe.suppressed(), row.differ) << row.name;
  }
  // A cwd outside any repository under a git project is not "another kind".
  base::TempDir tmp;
  fs::create_directories(tmp.path() / "project/.git");
  fs::create_directories(tmp.path() / "elsewhere");
  core::DurableSessionState state;
  state.cwd = core::CwdStack(tmp.path() / "elsewhere");
  RepoLatchProbe probe = repo_latch_probe(state, tmp.path() / "project");
  probe.compare_kinds();
  EXPECT_FALSE(probe.suppressed());
}

TEST(RepoLatchProbe, TheLatchIsTheJsonValueTrue) {
  struct Row {
    std::optional<rl::Json> value;
    bool held;
  };
  const std::vector<Row> rows = {
      {std::nullopt, false}, {rl::Json(true), true}, {rl::Json(false), false}, {rl::Json("true"), false},
  };
  for (const Row& row : rows) {
    core::DurableSessionState state;
    if (row.value) state.session_scratch[std::string(kRepoHooksDisabledKey)] = *row.value;
    EXPECT_EQ(repo_latch_probe(state, "/p").latch_held, row.held);
    EXPECT_EQ(repo_latch_probe(state, "/p").suppressed(), row.held);
  }
}

}  // namespace
}  // namespace ow::daemon::source_control

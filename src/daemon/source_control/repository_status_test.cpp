#include "daemon/source_control/repository_status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <ostream>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/source_control/source_control_testing.hpp"

namespace ow::daemon::source_control {

// Readable failures: the snapshot as the fields a reader compares.
void PrintTo(const RepositoryStatusSnapshot& s, std::ostream* os) {
  *os << "{root " << s.root << ", head " << s.head.value_or("<none>") << ", base " << s.default_base.value_or("<none>")
      << ", kind " << static_cast<int>(s.kind) << ", head_kind " << static_cast<int>(s.head_kind) << ", tree "
      << static_cast<int>(s.working_tree) << ", omitted " << s.omitted_count << ", files [";
  for (const ChangedFile& f : s.changed_files) *os << f.status << ' ' << f.path << "; ";
  *os << "]}";
}

namespace {

namespace fs = std::filesystem;
namespace sct = source_control::testing;
using Kind = SourceControlKind;
using Snap = RepositoryStatusSnapshot;

std::string line_of(const std::optional<std::string>& text) { return text ? text->substr(0, text->find('\n')) : ""; }

// ---- the changed-file list ----

TEST(ChangedFiles, ShortStatusLines) {
  struct Row {
    std::string line;
    std::optional<ChangedFile> want;
  };
  const std::vector<Row> rows = {
      {"M src/a.rs", ChangedFile{"M", "src/a.rs"}},
      {"A  spaced name.txt  \t", ChangedFile{"A", "spaced name.txt"}},
      {"? notes.txt", ChangedFile{"?", "notes.txt"}},
      {"Mxpath", ChangedFile{"M", "path"}},                // the second character is dropped, whatever it is
      {"é é.txt", ChangedFile{"é", "é.txt"}},              // characters, not bytes
      {"M a", ChangedFile{"M", "a"}},
      {"M ", std::nullopt},                                // under three bytes once trimmed
      {"M    ", std::nullopt},
      {"  x", std::nullopt},                               // a blank status
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_short_status_line(row.line), row.want) << row.line;
  EXPECT_EQ(parse_short_status("M b\n\nnoise\n? a\n"),
            (std::vector<ChangedFile>{{"M", "b"}, {"n", "ise"}, {"?", "a"}}));
}

TEST(ChangedFiles, CapKeepsTheFirstHundredFoundThenSorts) {
  std::vector<ChangedFile> found;
  for (int i = 149; i >= 0; --i) found.push_back({"M", "f" + std::to_string(1000 + i)});   // reverse order
  const CappedChangedFiles capped = cap_changed_files(found);
  ASSERT_EQ(capped.kept.size(), 100u);
  EXPECT_EQ(capped.omitted_count, 50u);
  EXPECT_EQ(capped.kept.front().path, "f1050") << "the first hundred found, not the hundred smallest";
  EXPECT_EQ(capped.kept.back().path, "f1149");

  const std::string at_limit(200, 'a');
  const std::string over_limit(201, 'b');
  const CappedChangedFiles mixed = cap_changed_files(
      {{"M", "z"}, {"??", over_limit}, {"M", at_limit}, {"D", "z"}, {"A", "B"}, {"M", "\xc3\xa9"}, {"A", "a"}});
  EXPECT_EQ(mixed.kept, (std::vector<ChangedFile>{
                            {"A", "B"}, {"A", "a"}, {"M", at_limit}, {"D", "z"}, {"M", "z"}, {"M", "\xc3\xa9"}}))
      << "bytewise: upper case first, UTF-8 last; equal paths by status";
  EXPECT_EQ(mixed.omitted_count, 1u);
}

// ---- the Git flow, against repositories git makes ----

struct GitRow {
  std::string name;
  std::function<fs::path(const fs::path&)> build;                       // returns the directory probed
  std::function<std::optional<Snap>(const fs::path&)> want;            // from the repository's real root
};

Snap git_snap(const fs::path& root, std::optional<std::string> head, HeadKind head_kind, std::optional<std::string> base,
              WorkingTreeState tree, std::vector<ChangedFile> files = {}, std::size_t omitted = 0) {
  return Snap{root, std::move(files), std::move(head), std::move(base), omitted, Kind::git, tree, head_kind};
}

// The Git flow with its commands run one after another, each only where the flow consults it:
// the form the concurrent one must agree with.
std::optional<Snap> sequential_git_snapshot(const fs::path& directory) {
  auto line = [&](const std::vector<std::string>& args) {
    return first_nonempty_line(run_source_control_command(directory, "git", args));
  };
  auto succeeds = [&](const std::vector<std::string>& args) {
    return run_source_control_command(directory, "git", args).has_value();
  };
  std::optional<std::string> toplevel = line({"rev-parse", "--show-toplevel"});
  if (!toplevel) return std::nullopt;
  Snap snapshot;
  snapshot.root = *toplevel;
  std::optional<std::string> branch = line({"branch", "--show-current"});
  if (!succeeds({"rev-parse", "--verify", "HEAD"})) {
    snapshot.head_kind = HeadKind::Unborn;
  } else if (branch) {
    snapshot.head = branch;
  } else {
    snapshot.head_kind = HeadKind::Detached;
    snapshot.head = line({"rev-parse", "--short", "HEAD"});
  }
  if (std::optional<std::string> origin = line({"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})) {
    snapshot.default_base = origin->starts_with("origin/") ? origin->substr(7) : *origin;
  } else if (succeeds({"show-ref", "--verify", "--quiet", "refs/heads/main"})) {
    snapshot.default_base = "main";
  } else if (succeeds({"show-ref", "--verify", "--quiet", "refs/heads/master"})) {
    snapshot.default_base = "master";
  }
  CommandLimits status_limits;
  status_limits.raw_bytes = true;  // paths need not be UTF-8
  if (std::optional<std::string> status =
          run_source_control_command(directory, "git", {"status", "--porcelain=v1", "-z"}, status_limits)) {
    CappedChangedFiles capped = cap_changed_files(parse_porcelain_z(*status));
    snapshot.changed_files = std::move(capped.kept);
    snapshot.omitted_count = capped.omitted_count;
    const bool dirty = !snapshot.changed_files.empty() || snapshot.omitted_count != 0;
    snapshot.working_tree = dirty ? WorkingTreeState::Dirty : WorkingTreeState::Clean;
  } else {
    snapshot.working_tree = WorkingTreeState::Unavailable;
  }
  return snapshot;
}

TEST(RepositoryStatusSnapshot, GitRepositories) {
  using WT = WorkingTreeState;
  const std::vector<GitRow> rows = {
      {"clean, on a branch, probed from a subdirectory",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::git(t / "r", "checkout -q -b feature");
         fs::create_directories(t / "r/sub/deeper");
         return t / "r/sub/deeper";
       },
       [](const fs::path& t) { return git_snap(t / "r", "feature", HeadKind::Branch, "main", WT::Clean); }},
      {"150 modified files: the first hundred listed, fifty omitted",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         for (int i = 0; i < 150; ++i) sct::write_file(t / "r" / ("f" + std::to_string(1000 + i)), "one\n");
         sct::git(t / "r", "add -A");
         sct::git(t / "r", "commit -q -m files");
         for (int i = 0; i < 150; ++i) sct::write_file(t / "r" / ("f" + std::to_string(1000 + i)), "two\n");
         return t / "r";
       },
       [](const fs::path& t) {
         std::vector<ChangedFile> files;
         for (int i = 0; i < 100; ++i) files.push_back({"M", "f" + std::to_string(1000 + i)});
         return git_snap(t / "r", "main", HeadKind::Branch, "main", WT::Dirty, files, 50);
       }},
      {"one change with a 250-byte path: nothing listed, still dirty",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         const std::string long_path = "d/" + std::string(248, 'x');
         sct::write_file(t / "r" / long_path, "one\n");
         sct::git(t / "r", "add -A");
         sct::git(t / "r", "commit -q -m long");
         sct::write_file(t / "r" / long_path, "two\n");
         return t / "r";
       },
       [](const fs::path& t) { return git_snap(t / "r", "main", HeadKind::Branch, "main", WT::Dirty, {}, 1); }},
      {"a rename is one entry, an untracked file is ??",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::git(t / "r", "mv README NOTES");
         sct::write_file(t / "r/new.txt", "n\n");
         return t / "r";
       },
       [](const fs::path& t) {
         return git_snap(t / "r", "main", HeadKind::Branch, "main", WT::Dirty, {{"R", "NOTES"}, {"??", "new.txt"}});
       }},
      {"an untracked directory whose name is not UTF-8 is listed as git quotes it",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::write_file(t / "r" / "caf\xe9" / "menu.txt", "n\n");
         return t / "r";
       },
       [](const fs::path& t) {
         return git_snap(t / "r", "main", HeadKind::Branch, "main", WT::Dirty, {{"??", "\"caf\\351/\""}});
       }},
      {"detached HEAD: the short hash",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::git(t / "r", "checkout -q --detach");
         return t / "r";
       },
       [](const fs::path& t) {
         return git_snap(t / "r", line_of(sct::git(t / "r", "rev-parse --short HEAD")), HeadKind::Detached, "main",
                         WT::Clean);
       }},
      {"a fresh repository is unborn, with no default branch yet",
       [](const fs::path& t) {
         fs::create_directories(t / "r");
         sct::git(t / "r", "init -q");
         return t / "r";
       },
       [](const fs::path& t) { return git_snap(t / "r", std::nullopt, HeadKind::Unborn, std::nullopt, WT::Clean); }},
      {"only master exists",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::git(t / "r", "branch -q -m master");
         return t / "r";
       },
       [](const fs::path& t) { return git_snap(t / "r", "master", HeadKind::Branch, "master", WT::Clean); }},
      {"origin's HEAD names develop",
       [](const fs::path& t) {
         sct::init_repository(t / "origin");
         sct::git(t / "origin", "checkout -q -b develop");
         sct::git(t, "clone -q origin clone");
         sct::git(t / "clone", "checkout -q -b topic");
         return t / "clone";
       },
       [](const fs::path& t) { return git_snap(t / "clone", "topic", HeadKind::Branch, "develop", WT::Clean); }},
      {"an origin HEAD without the origin/ prefix is taken whole",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         sct::git(t / "r", "update-ref refs/remotes/origin/trunk HEAD");
         sct::git(t / "r", "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/trunk");
         // A local branch of the same name makes git print the longer, unambiguous form.
         sct::git(t / "r", "branch -q origin/trunk");
         return t / "r";
       },
       [](const fs::path& t) {
         return git_snap(t / "r", "main", HeadKind::Branch, "remotes/origin/trunk", WT::Clean);
       }},
      {"not a repository",
       [](const fs::path& t) {
         fs::create_directories(t / "plain");
         return t / "plain";
       },
       [](const fs::path&) { return std::optional<Snap>(); }},
      {"inside the Git directory there is no work tree",
       [](const fs::path& t) {
         sct::init_repository(t / "r");
         return t / "r/.git";
       },
       [](const fs::path&) { return std::optional<Snap>(); }},
  };
  for (const GitRow& row : rows) {
    base::TempDir tmp;
    const fs::path probed = row.build(tmp.path());
    const std::optional<Snap> got = repository_status_snapshot(probed);
    EXPECT_EQ(got, row.want(fs::canonical(tmp.path()))) << row.name;
    EXPECT_EQ(got, sequential_git_snapshot(probed)) << row.name << ": the commands run one after another";
  }
}

TEST(RepositoryStatusSnapshot, AFailingGitStatusLeavesTheWorkingTreeUnavailable) {
  base::TempDir tmp;
  sct::init_repository(tmp.path() / "r");
  const std::optional<std::string> real_git = sct::capture("command -v git");   // before ours shadows it
  ASSERT_TRUE(real_git);
  sct::ProgramPath path(tmp.path() / "bin");
  sct::write_script(tmp.path() / "bin/git",
                    "if [ \"$1\" = status ]; then exit 128; fi\nexec " + line_of(real_git) + " \"$@\"\n");
  const std::optional<Snap> snapshot = repository_status_snapshot(tmp.path() / "r");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->working_tree, WorkingTreeState::Unavailable);
  EXPECT_TRUE(snapshot->changed_files.empty());
  EXPECT_EQ(snapshot->head, "main");
}

// ---- Jujutsu and Sapling, through fake programs ----

TEST(RepositoryStatusSnapshot, JujutsuAndSaplingThroughTheirPrograms) {
  const std::string jj_dispatch =
      "case \"$1 $7\" in\n"
      "  root*) echo /work/repo ;;\n"
      "  'log local_bookmarks().map(|b| b.name()).join(\" \")') printf \"$BOOKMARKS\" ;;\n"
      "  'log change_id.shortest(8)') echo kxyzwqtm ;;\n"
      "  status*) printf 'Working copy changes:\\nM src/lib.rs\\nA new.txt\\n"
      "Working copy  (@) : kxyzwqtm 1a2b (no description set)\\nParent commit (@-): zzzz 9f8e main | first\\n' ;;\n"
      "  *) exit 9 ;;\n"
      "esac\n";
  const std::string sl_dispatch =
      "case \"$*\" in\n"
      "  root) echo /work/sl ;;\n"
      "  bookmark) printf \"$BOOKMARKS\" ;;\n"
      "  'log -r . -T {node|short}') echo 4d5e6f7a8b9c ;;\n"
      "  status) printf 'M src/a.c\\n? notes.txt\\n' ;;\n"
      "  *) exit 9 ;;\n"
      "esac\n";
  struct Row {
    std::string name;
    std::string marker;
    std::string program;   // "jj" or "sl"; none when empty
    std::string bookmarks;
    Snap want;             // root "PROBED" stands for the probed directory
  };
  using WT = WorkingTreeState;
  const std::vector<ChangedFile> jj_files = {{"A", "new.txt"}, {"M", "src/lib.rs"}};
  const std::vector<ChangedFile> sl_files = {{"?", "notes.txt"}, {"M", "src/a.c"}};
  const std::vector<Row> rows = {
      {"jj bookmarks", ".jj", "jj", "\\nmain feature\\n",
       Snap{"/work/repo", jj_files, "main feature", std::nullopt, 0, Kind::jj, WT::Dirty, HeadKind::WorkingCopy}},
      {"jj without a bookmark: the change id", ".jj", "jj", "",
       Snap{"/work/repo", jj_files, "kxyzwqtm", std::nullopt, 0, Kind::jj, WT::Dirty, HeadKind::WorkingCopy}},
      {"jj not installed: no fall-through to git", ".jj", "", "",
       Snap{"PROBED", {}, std::nullopt, std::nullopt, 0, Kind::jj, WT::Clean, HeadKind::WorkingCopy}},
      {"sapling active bookmark; main is the default over an earlier master", ".sl", "sl",
       "   master 111111\\n   main 4d5e6f\\n   feature * 1a2b3c\\n",
       Snap{"/work/sl", sl_files, "feature", "main", 0, Kind::sapling, WT::Dirty, HeadKind::ActiveBookmark}},
      {"sapling remote/main ranks first", ".git/sl", "sl", "   main 4d5e6f\\n   remote/main 4d5e6f\\n",
       Snap{"/work/sl", sl_files, "4d5e6f7a8b9c", "remote/main", 0, Kind::sapling, WT::Dirty, HeadKind::CurrentCommit}},
      {"sapling without bookmarks: the commit, no default", ".sl", "sl", "",
       Snap{"/work/sl", sl_files, "4d5e6f7a8b9c", std::nullopt, 0, Kind::sapling, WT::Dirty, HeadKind::CurrentCommit}},
      {"sapling not installed", ".sl", "", "",
       Snap{"PROBED", {}, std::nullopt, std::nullopt, 0, Kind::sapling, WT::Clean, HeadKind::CurrentCommit}},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    const fs::path repo = tmp.path() / "repo";
    sct::init_repository(repo);
    fs::create_directories(repo / row.marker);
    fs::create_directories(repo / "sub");
    sct::ProgramPath path(tmp.path() / "bin", "");   // no system directories: no jj or sl but ours
    ::setenv("BOOKMARKS", row.bookmarks.c_str(), 1);
    if (row.program == "jj") sct::write_script(tmp.path() / "bin/jj", jj_dispatch);
    if (row.program == "sl") sct::write_script(tmp.path() / "bin/sl", sl_dispatch);
    Snap want = row.want;
    if (want.root == "PROBED") want.root = repo / "sub";
    EXPECT_EQ(repository_status_snapshot(repo / "sub"), want) << row.name;
  }
  ::unsetenv("BOOKMARKS");
}

// ---- the Git metadata fingerprint ----

// Every file the fingerprint looks at gets a modification time far in the past, so that a
// rewrite in the next millisecond still shows, whatever the file system's timestamp grain.
void age_git_metadata(const fs::path& git_dir) {
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ::utimensat(AT_FDCWD, (git_dir / "HEAD").c_str(), times, 0);
  ::utimensat(AT_FDCWD, (git_dir / "index").c_str(), times, 0);
  for (const auto& entry : fs::recursive_directory_iterator(git_dir / "refs"))
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

TEST(GitMetadataFingerprint, FiveHundredLooseReferences) {
  base::TempDir tmp;
  const fs::path repo = tmp.path() / "r";
  sct::init_repository(repo);
  std::string commands;
  for (int i = 0; i < 500; ++i) commands += "create refs/heads/b" + std::to_string(1000 + i) + " HEAD\n";
  sct::write_file(tmp.path() / "refs.txt", commands);
  ASSERT_TRUE(sct::git(repo, "update-ref --stdin < " + sct::shell_quote((tmp.path() / "refs.txt").string())));
  const fs::path git_dir = fs::canonical(repo / ".git");
  ASSERT_FALSE(fs::exists(git_dir / "packed-refs"));
  age_git_metadata(git_dir);

  fs::create_directories(repo / "sub");
  const std::optional<GitMetadataFingerprint> first = git_metadata_fingerprint(repo / "sub");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->git_dir.path(), git_dir);
  const std::vector<std::string> lines = split_lines(first->fingerprint);
  ASSERT_EQ(lines.size(), 3u + 128u);
  EXPECT_TRUE(std::ranges::is_sorted(lines));
  // HEAD, index and packed-refs sort before refs/.
  EXPECT_EQ(lines[0], "HEAD:exists:21:978307200000000000");
  EXPECT_TRUE(lines[1].starts_with("index:exists:")) << lines[1];
  EXPECT_EQ(lines[2], "packed-refs:missing");
  EXPECT_EQ(lines[3], "refs/heads/b1000:exists:41:978307200000000000");
  EXPECT_TRUE(lines.back().starts_with("refs/heads/b1127:exists:")) << "the 128 smallest; main is past them";

  // A commit on a listed branch, a checkout and staging each change it.
  sct::git(repo, "checkout -q b1000");
  const std::string after_checkout = git_metadata_fingerprint(repo)->fingerprint;
  EXPECT_NE(after_checkout, first->fingerprint);
  age_git_metadata(git_dir);
  const std::string aged = git_metadata_fingerprint(repo)->fingerprint;
  sct::write_file(repo / "README", "changed\n");
  sct::git(repo, "commit -q -am change");
  EXPECT_NE(git_metadata_fingerprint(repo)->fingerprint, aged) << "commit on b1000";
  age_git_metadata(git_dir);
  const std::string before_add = git_metadata_fingerprint(repo)->fingerprint;
  sct::write_file(repo / "new.txt", "n\n");
  sct::git(repo, "add new.txt");
  EXPECT_NE(git_metadata_fingerprint(repo)->fingerprint, before_add) << "git add";
  EXPECT_EQ(git_metadata_fingerprint(repo)->fingerprint, git_metadata_fingerprint(repo)->fingerprint);
}

TEST(GitMetadataFingerprint, SkipsWhatIsNotARegularFileAndNamesNonUtf8References) {
  base::TempDir tmp;
  const fs::path repo = tmp.path() / "r";
  sct::init_repository(repo);
  const fs::path refs = fs::canonical(repo / ".git/refs");
  sct::write_file(refs / "heads/caf\xe9", "0000\n");
  fs::create_symlink(refs / "heads/main", refs / "heads/link");
  fs::create_directory_symlink(refs / "heads", refs / "linked-dir");
  sct::write_file(refs.parent_path() / "packed-refs", "# pack-refs with: peeled\n");
  base::log::Capture logs;
  const std::string fingerprint = git_metadata_fingerprint(repo)->fingerprint;
  EXPECT_NE(fingerprint.find("\nrefs/<non-utf8-ref>:exists:5:"), std::string::npos) << fingerprint;
  EXPECT_NE(fingerprint.find("\npacked-refs:exists:25:"), std::string::npos) << fingerprint;
  EXPECT_EQ(fingerprint.find("link"), std::string::npos) << fingerprint;
  EXPECT_FALSE(fingerprint.ends_with('\n'));
  const auto logged = logs.lines_with_message("git refs fingerprint scan complete");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("\"lines_collected\":2"), std::string::npos) << logged[0];   // main and the non-UTF-8 one
  EXPECT_NE(logged[0].find("\"elapsed_ms\":"), std::string::npos) << logged[0];

  fs::create_directories(tmp.path() / "plain");
  EXPECT_EQ(git_metadata_fingerprint(tmp.path() / "plain"), std::nullopt);
}

// ---- the reminder text ----

core::SystemReminderReason session_start() { return core::KnownSystemReminderReason{core::KnownSystemReminderReason::SessionStart{}}; }

TEST(RepositoryStatusReminder, TheGoldenText) {
  const Snap snapshot{"/repo", {{"??", "notes.txt"}, {"M", "src/a.rs"}}, "feature", "main", 0,
                      Kind::git, WorkingTreeState::Dirty, HeadKind::Branch};
  EXPECT_EQ(render_repository_status_reminder(snapshot, session_start(), "/repo"),
            "Reminder: repository-status (Repository status)\n"
            "\n"
            "Repository status captured at session start.\n"
            "\n"
            "Source control: git\n"
            "Repository root: .\n"
            "Current branch: feature\n"
            "Default branch: main\n"
            "Working tree: dirty\n"
            "\n"
            "Changed files:\n"
            "- ?? notes.txt\n"
            "- M src/a.rs\n"
            "\n"
            "This is a snapshot. Do not run source-control status or diff commands solely to rediscover this "
            "information. Run source-control commands when the user's request asks for them, when you need "
            "file-level details not shown here, or when the repository may have changed since this snapshot.");
}

TEST(RepositoryStatusReminder, Rows) {
  using KR = core::KnownSystemReminderReason;
  std::vector<ChangedFile> many;
  for (int i = 0; i < 120; ++i) many.push_back({"M", "f" + std::to_string(100 + i)});
  const CappedChangedFiles capped = cap_changed_files(many);
  struct Row {
    std::string name;
    Snap snapshot;
    core::SystemReminderReason reason;
    fs::path working_directory;
    std::vector<std::string> present;   // whole lines
    std::vector<std::string> absent;    // anywhere
  };
  const Snap clean{"/repo", {}, "main", std::nullopt, 0, Kind::git, WorkingTreeState::Clean, HeadKind::Branch};
  auto with = [&](std::function<void(Snap&)> change) {
    Snap s = clean;
    change(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"omitted files only: no list, still dirty",
       with([](Snap& s) {
         s.omitted_count = 3;
         s.working_tree = WorkingTreeState::Dirty;
       }),
       session_start(), "/repo", {"Working tree: dirty"}, {"Changed files:", "omitted"}},
      {"120 files: 100 lines and the rest counted",
       with([&](Snap& s) {
         s.changed_files = capped.kept;
         s.omitted_count = capped.omitted_count;
       }),
       session_start(), "/repo", {"- M f100", "- M f199", "- ... 20 more changed files omitted"}, {"- M f200"}},
      {"root above the working directory: the full path", clean, KR{KR::CwdChanged{}}, "/repo/sub",
       {"Repository root: /repo", "Repository status captured after the working directory changed."}, {}},
      {"root below the working directory: relative",
       with([](Snap& s) { s.root = "/repo/sub/deeper"; }), session_start(), "/repo/", {"Repository root: sub/deeper"}, {}},
      {"a sibling with a common prefix is not inside", with([](Snap& s) { s.root = "/repository"; }), session_start(),
       "/repo", {"Repository root: /repository"}, {}},
      {"sapling without a bookmark: the commit",
       with([](Snap& s) {
         s.kind = Kind::sapling;
         s.head = "4d5e6f";
         s.head_kind = HeadKind::CurrentCommit;
         s.default_base = "main";
       }),
       session_start(), "/repo", {"Source control: sapling", "Current commit: 4d5e6f", "Default bookmark: main"}, {}},
      {"sapling without bookmark or commit",
       with([](Snap& s) {
         s.kind = Kind::sapling;
         s.head.reset();
         s.head_kind = HeadKind::CurrentCommit;
       }),
       session_start(), "/repo", {"Current commit: unknown"}, {}},
      {"sapling active bookmark",
       with([](Snap& s) {
         s.kind = Kind::sapling;
         s.head = "feature";
         s.head_kind = HeadKind::ActiveBookmark;
       }),
       session_start(), "/repo", {"Active bookmark: feature"}, {}},
      {"jujutsu", with([](Snap& s) {
         s.kind = Kind::jj;
         s.head_kind = HeadKind::WorkingCopy;
         s.head.reset();
       }),
       KR{KR::PostCompaction{core::CompactionId{}}}, "/repo",
       {"Source control: jj", "Working-copy change: unknown", "Repository status captured after compaction."},
       {"Default"}},
      {"git detached without a hash", with([](Snap& s) {
         s.head.reset();
         s.head_kind = HeadKind::Detached;
       }),
       session_start(), "/repo", {"Current branch: detached HEAD"}, {}},
      {"git unborn", with([](Snap& s) {
         s.head.reset();
         s.head_kind = HeadKind::Unborn;
         s.working_tree = WorkingTreeState::Unavailable;
       }),
       session_start(), "/repo", {"Current branch: unborn branch", "Working tree: unavailable"}, {}},
      {"a reason without a phrase", clean, KR{KR::GoalReminder{}}, "/repo", {"Repository status captured unknown."}, {}},
      {"a reason this build does not know", clean, core::SystemReminderReason::unknown("from_the_future"), "/repo",
       {"Repository status captured unknown."}, {}},
      {"a user reference", clean, KR{KR::FileReference{"a.txt", "file", std::nullopt}}, "/repo",
       {"Repository status captured from user reference."}, {}},
  };
  for (const Row& row : rows) {
    const std::string text = render_repository_status_reminder(row.snapshot, row.reason, row.working_directory);
    const std::string framed = "\n" + text + "\n";
    for (const std::string& line : row.present)
      EXPECT_NE(framed.find("\n" + line + "\n"), std::string::npos) << row.name << ": " << line << "\n" << text;
    for (const std::string& part : row.absent)
      EXPECT_EQ(text.find(part), std::string::npos) << row.name << ": " << part << "\n" << text;
    EXPECT_TRUE(text.ends_with("since this snapshot.")) << row.name;
  }
}

// ---- the default session title ----

TEST(DefaultSessionTitle, TheBranchElseThePath) {
  base::TempDir tmp;
  sct::init_repository(tmp.path() / "work/app");
  sct::git(tmp.path() / "work/app", "checkout -q -b feature/x");
  fs::create_directories(tmp.path() / "work/app/src");
  sct::init_repository(tmp.path() / "detached/repo");
  sct::git(tmp.path() / "detached/repo", "checkout -q --detach");
  fs::create_directories(tmp.path() / "plain/work/app");
  struct Row {
    fs::path directory;
    std::string want;
  };
  const std::vector<Row> rows = {
      {tmp.path() / "work/app/src", "feature/x"},
      {tmp.path() / "detached/repo", "detached/repo"},
      {tmp.path() / "plain/work/app", "work/app"},
      {"/home/dev/work/app", "work/app"},
      {"/home/dev/work/app/./", "work/app"},
      {"/app", "app"},
      {"/", "ostrawind"},
  };
  base::log::Capture logs;
  for (const Row& row : rows) EXPECT_EQ(default_session_title(row.directory), row.want) << row.directory;
  const auto logged = logs.lines_with_message("source-control default session title resolved");
  ASSERT_EQ(logged.size(), rows.size());
  EXPECT_NE(logged[0].find("\"vcs\":\"git\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("\"vcs\":\"none\""), std::string::npos) << logged[1];
}

}  // namespace
}  // namespace ow::daemon::source_control

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "base/test_other_user.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/protections/autonomous_instruction_cache.hpp"
#include "daemon/protections/denied_access_cache.hpp"
#include "daemon/protections/scratch_space.hpp"

namespace ow::daemon::protections {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DeniedAccessCache, RecordsOnceAndClears) {
  DeniedAccessCache cache;
  cache.record("/a/b");
  cache.record("/a/b");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.is_denied("/a/b"));
  EXPECT_FALSE(cache.check("/a/b/"));   // exact values
  cache.clear();
  EXPECT_FALSE(cache.check("/a/b"));
}

TEST(AutonomousInstructionCache, RereadsOnlyWhenTheModificationTimeChanges) {
  base::TempDir dir;
  AutonomousInstructionCache cache;
  const auto path = dir / "autonomous.md";
  EXPECT_EQ(cache.read(path).value(), std::nullopt);

  write(path, "first");
  EXPECT_EQ(cache.read(path).value(), std::optional<std::string>("first"));
  // Same time stamp: the cached text, even though the file changed.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  write(path, "second");
  const timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  EXPECT_EQ(cache.read(path).value(), std::optional<std::string>("first"));
  // A new time stamp (nanoseconds only): read again.
  timespec later[2] = {st.st_atim, st.st_mtim};
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(cache.read(path).value(), std::optional<std::string>("second"));
  // After clear the disk is read again.
  write(path, "third");
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(cache.read(path).value(), std::optional<std::string>("second"));
  cache.clear();
  EXPECT_EQ(cache.read(path).value(), std::optional<std::string>("third"));

  write(dir / "bad.md", "\xff\xfe");
  EXPECT_FALSE(cache.read(dir / "bad.md").has_value());
}

core::SessionId session_id() { return *core::SessionId::parse("0k3a9z-amber"); }

TEST(ScratchSpace, CreatesPrivateDirectoriesAndReusesThem) {
  base::TempDir dir;
  EXPECT_EQ(ScratchSpace::initialize(dir / "sessions", session_id(), false).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "sessions"));
  auto relative = ScratchSpace::initialize("sessions", session_id(), true);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "session storage root must be absolute to initialize scratch space");

  auto first = ScratchSpace::initialize(dir / "sessions", session_id(), true);
  ASSERT_TRUE(first && *first);
  const auto path = (**first)->path();
  EXPECT_EQ(path.filename(), "scratch");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto second = ScratchSpace::initialize(dir / "sessions", session_id(), true);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)->path(), path);
  EXPECT_EQ((**first)->verified_path(), std::optional<fs::path>(path));
}

TEST(ScratchSpace, SymlinkedComponentFailsInitialisationAndSwappedScratchIsNotVerified) {
  base::TempDir dir;
  auto space = ScratchSpace::initialize(dir / "sessions", session_id(), true);
  ASSERT_TRUE(space && *space);
  const auto scratch = (**space)->path();
  const auto session_dir = scratch.parent_path();

  // The scratch directory swapped for a link after start-up.
  fs::create_directories(dir / "elsewhere");
  fs::rename(scratch, dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", scratch);
  EXPECT_EQ((**space)->verified_path(), std::nullopt);
  // A link on the way makes initialisation fail instead of following it.
  auto again = ScratchSpace::initialize(dir / "sessions", session_id(), true);
  EXPECT_FALSE(again);
  fs::remove(scratch);
  fs::rename(session_dir, dir / "moved-session");
  fs::create_directory_symlink(dir / "elsewhere", session_dir);
  EXPECT_FALSE(ScratchSpace::initialize(dir / "sessions", session_id(), true));
}

TEST(ScratchSpace, UserContentKeepsTheSession) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"no scratch", [](const fs::path&) {}, false},
      {"empty", [](const fs::path& s) { fs::create_directories(s); }, false},
      {"empty files only", [](const fs::path& s) { write(s / "a", ""); write(s / "b", ""); }, false},
      {"a file with text", [](const fs::path& s) { write(s / "a", "x"); }, true},
      {"an empty subdirectory", [](const fs::path& s) { fs::create_directories(s / "sub"); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir dir;
    row.make(dir / "scratch");
    EXPECT_EQ(has_user_content(dir.path()).value(), row.expected);
  }
  base::TempDir dir;
  write(dir / "scratch", "not a directory");
  EXPECT_EQ(has_user_content(dir.path()).error().message, "invalid scratch root");
}

TEST(AgentBlock, ProjectCheckerTable) {
  base::TempDir dir;
  const auto root = dir / "proj";
  write(root / ".agentblock", "secrets/\n*.key\n");
  write(root / "sub/.agentblock", "private.txt\n");
  auto checker = LazyAgentBlockChecker::make(root, true, std::make_shared<DeniedAccessCache>());
  const std::vector<std::pair<std::string, bool>> rows = {
      {".agentblock", true},
      {"deep/down/.AgentBlock", true},
      {"secrets/a.txt", true},
      {"./secrets/a.txt", true},
      {"src/./../secrets/a.txt", true},
      {"src/server.key", true},
      {(root / "secrets/a.txt").string(), true},
      {"sub/private.txt", true},
      {"private.txt", false},
      {"src/main.rs", false},
      {"../proj/secrets/a.txt", false},
      {"/elsewhere/secrets/a.txt", false},
  };
  for (const auto& [path, blocked] : rows) EXPECT_EQ(checker->is_blocked(path), blocked) << path;
}

TEST(AgentBlock, LexicalCheckIsEscapedByASymlinkInsideTheProject) {
  // Kept on purpose: the project checker judges spellings, not resolved files.
  base::TempDir dir;
  const auto root = dir / "proj";
  write(root / ".agentblock", "secrets/\n");
  write(root / "secrets/a.txt", "s");
  fs::create_directory_symlink(root / "secrets", root / "alias");
  auto checker = LazyAgentBlockChecker::make(root, true, nullptr);
  EXPECT_TRUE(checker->is_blocked("secrets/a.txt"));
  EXPECT_FALSE(checker->is_blocked("alias/a.txt"));
}

TEST(AgentBlock, SymlinkedRuleFileIsSkippedUnlessFollowed) {
  base::TempDir dir;
  const auto root = dir / "proj";
  write(dir / "rules", "blocked.txt\n");
  fs::create_directories(root);
  fs::create_symlink(dir / "rules", root / ".agentblock");
  auto checker = LazyAgentBlockChecker::make(root, false, nullptr);
  EXPECT_FALSE(checker->is_blocked("blocked.txt"));
  checker->reload_config(true);
  EXPECT_TRUE(checker->is_blocked("blocked.txt"));
}

TEST(AgentBlock, FifoInPlaceOfAProjectRuleFileIsSkippedWithoutHanging) {
  base::TempDir dir;
  const auto root = dir / "proj";
  fs::create_directories(root);
  ASSERT_EQ(::mkfifo((root / ".agentblock").c_str(), 0600), 0);
  auto checker = LazyAgentBlockChecker::make(root, true, nullptr);
  EXPECT_FALSE(checker->is_blocked("a.txt"));
}

TEST(AgentBlock, CacheKeepsNegativeEntriesUntilCleared) {
  base::TempDir dir;
  const auto root = dir / "proj";
  fs::create_directories(root);
  auto checker = LazyAgentBlockChecker::make(root, true, nullptr);
  EXPECT_FALSE(checker->is_blocked("a.txt"));
  write(root / ".agentblock", "a.txt\n");
  EXPECT_FALSE(checker->is_blocked("a.txt"));
  checker->clear_cache();
  EXPECT_TRUE(checker->is_blocked("a.txt"));
}

TEST(AgentBlock, UnreadableRuleFileCountsAsAbsentAndMarksItsDirectory) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to drop to uid 65534";
  base::TempDir dir;
  const auto root = dir / "proj";
  write(root / "locked/.agentblock", "a.txt\n");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(root, fs::perms::all);
  fs::permissions(root / "locked", fs::perms::all);
  fs::permissions(root / "locked/.agentblock", fs::perms::none);
  auto out = base::run_as_unprivileged([&] {
    auto cache = std::make_shared<DeniedAccessCache>();
    auto checker = LazyAgentBlockChecker::make(root, true, cache);
    const bool blocked = checker->is_blocked("locked/a.txt");
    return std::string(blocked ? "blocked" : "open") + "," + (cache->check(root / "locked") ? "recorded" : "none");
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "open,recorded");
}

TEST(AgentBlock, DescriptorRootedCheckerDeniesOnAnythingOdd) {
  base::TempDir dir;
  auto space = ScratchSpace::initialize(dir / "sessions", session_id(), true);
  ASSERT_TRUE(space && *space);
  const auto scratch = (**space)->path();
  auto checker = LazyAgentBlockChecker::rooted_at(scratch, (**space)->directory());
  write(scratch / "notes/.agentblock", "hidden.md\n");
  write(scratch / "notes/plan.md", "p");
  EXPECT_FALSE(checker->is_blocked("notes/plan.md"));
  EXPECT_TRUE(checker->is_blocked("notes/hidden.md"));
  EXPECT_TRUE(checker->is_blocked((scratch / "notes/hidden.md").string()));
  EXPECT_TRUE(checker->is_blocked("/outside/file.md"));
  // A FIFO in place of the rule file is refused without hanging.
  ASSERT_EQ(::mkfifo((scratch / ".agentblock").c_str(), 0600), 0);
  EXPECT_TRUE(checker->is_blocked("notes/plan.md"));
  fs::remove(scratch / ".agentblock");
  // A linked directory on the way is not followed.
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "other", scratch / "linked");
  EXPECT_TRUE(checker->is_blocked("linked/x.md"));
}

TEST(AgentBlock, DeleteEntryChecks) {
  base::TempDir dir;
  const auto root = dir / "proj";
  write(root / "d/.agentblock", "gone.txt\n");
  auto checker = LazyAgentBlockChecker::make(root, true, nullptr);
  const int fd = ::open((root / "d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  base::UniqueFd parent(fd);
  EXPECT_FALSE(checker->check_file_delete_entry("", fs::path("d/x"), fd));
  EXPECT_FALSE(checker->check_file_delete_entry(".agentblock", std::nullopt, fd));
  EXPECT_TRUE(checker->check_file_delete_entry("x.txt", std::nullopt, fd));
  auto refused = checker->check_file_delete_entry("gone.txt", fs::path("d/gone.txt"), fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "agentblock denied access: path 'd/gone.txt' is blocked by .agentblock rules");
  EXPECT_TRUE(checker->check_file_delete_entry("kept.txt", fs::path("d/kept.txt"), fd));
}

TEST(AgentBlock, PreflightOfToolCalls) {
  base::TempDir dir;
  const auto root = dir / "proj";
  write(root / ".agentblock", "secret.txt\n");
  auto checker = LazyAgentBlockChecker::make(root, true, nullptr);
  const std::string abs = (checker->root() / "secret.txt").string();
  struct Row {
    std::string tool;
    std::string input;
    std::optional<std::string> refusal;
  };
  const std::vector<Row> rows = {
      {"file_read", R"({"path":"secret.txt"})", "path 'secret.txt' is blocked by .agentblock rules"},
      {"scratch_file_write", R"({"path":")" + abs + R"("})", "path 'secret.txt' is blocked by .agentblock rules"},
      {"file_read", R"({"path":"open.txt"})", std::nullopt},
      {"shell_exec", R"({"command":"cat 'secret.txt'"})", "shell command accesses blocked path 'secret.txt'"},
      {"shell_monitor", R"({"command":"/bin/cat notes secret.txt"})", "shell command accesses blocked path 'secret.txt'"},
      {"shell_exec", R"({"command":"python3 secret.txt"})", "shell command accesses blocked path 'secret.txt'"},
      {"shell_exec", R"({"command":"python3 open.txt"})", std::nullopt},
      {"patch_edit", R"({"patch":"--- a/secret.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"})",
       "patch modifies blocked path 'secret.txt'"},
      {"patch_edit", R"({"patch":"*** Begin Patch\n*** Update File: secret.txt\n@@\n-a\n+b\n*** End Patch"})",
       "patch modifies blocked path 'secret.txt'"},
      {"patch_edit",
       R"({"patch":"*** Begin Patch\n*** Update File: open.txt\n*** Move to: secret.txt\n@@\n-a\n+b\n*** End Patch"})",
       "patch modifies blocked path 'secret.txt'"},
      {"patch_edit", R"({"patch":"*** Begin Patch\n*** Add File: )" + abs + R"(\n+x\n*** End Patch"})",
       "patch modifies blocked path 'secret.txt'"},
      {"file_delete", R"({"path":"secret.txt"})", std::nullopt},
      {"glob", R"({"pattern":"secret.txt"})", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(check_agentblock(row.tool, boost::json::parse(row.input), checker->root(), *checker), row.refusal)
        << row.tool << " " << row.input;
}

}  // namespace
}  // namespace ow::daemon::protections

#include "daemon/permissions/redirect_resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;
using Kind = UnresolvedRedirectReason::Kind;

ShellRedirectRequirement requirement(std::string joined, bool is_write) {
  ShellRedirectRequirement r;
  r.joined_path = joined;
  r.requested = joined;
  r.is_write = is_write;
  return r;
}

class RedirectResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "w");
    fs::create_directories(root_ / "real");
    std::ofstream(root_ / "w" / "f.txt") << "x";
    fs::create_directory_symlink(root_ / "real", root_ / "w" / "via");
    fs::create_symlink(root_ / "nowhere", root_ / "w" / "dangling");
    fs::create_symlink(root_ / "w" / "loop_b", root_ / "w" / "loop_a");
    fs::create_symlink(root_ / "w" / "loop_a", root_ / "w" / "loop_b");
  }

  RedirectOutcome resolve(const std::string& joined, bool is_write) const {
    return FilesystemRedirectResolver().resolve_requirement(requirement(joined, is_write));
  }
  std::string w(std::string_view rest) const { return (root_ / "w" / rest).string(); }

  base::TempDir tmp_;
  fs::path root_;
};

TEST_F(RedirectResolution, Outcomes) {
  struct Case {
    std::string joined;
    bool is_write;
    RedirectOutcome expected;
  };
  const std::vector<Case> cases{
      {"/dev/null", true, std::string("/dev/null")},
      {"/dev/urandom", false, std::string("/dev/urandom")},
      {"/tmp/../dev/null", true, std::string("/dev/null")},
      {w("new.txt"), true, w("new.txt")},
      {w("via/new.txt"), true, (root_ / "real" / "new.txt").string()},
      {w("a/b/c.txt"), true, w("a/b/c.txt")},
      {w("missing.txt"), false, UnresolvedRedirectReason{Kind::ReadTargetMissing, {}}},
      {w("dangling"), true, UnresolvedRedirectReason{Kind::SymlinkTargetMissing, w("dangling")}},
      {w("loop_a"), true, UnresolvedRedirectReason{Kind::SymlinkLoop, w("loop_a")}},
      {w("f.txt/x"), true, UnresolvedRedirectReason{Kind::NotADirectory, w("f.txt/x")}},
      {"nodir-ow-test/x", true, UnresolvedRedirectReason{Kind::ParentDirectoryMissing, "nodir-ow-test/x"}},
      {"./nodir-ow-test/x", true, UnresolvedRedirectReason{Kind::ParentDirectoryMissing, "./nodir-ow-test/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(resolve(c.joined, c.is_write), c.expected);
  }
}

TEST_F(RedirectResolution, RandomIsNoShortcutForWrites) {
  // Canonicalised like any file: the device exists, so it resolves to itself.
  EXPECT_EQ(resolve("/dev/random", true), RedirectOutcome(std::string("/dev/random")));
  EXPECT_EQ(resolve("/dev/./null", true), RedirectOutcome(std::string("/dev/null")));
}

TEST_F(RedirectResolution, OtherErrorsAreFilesystemErrors) {
  // A component the kernel refuses (too long here; unsearchable for a user without root).
  auto outcome = resolve(w(std::string(300, 'a') + "/x"), true);
  auto* reason = std::get_if<UnresolvedRedirectReason>(&outcome);
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(reason->kind, Kind::FilesystemError);
  EXPECT_EQ(reason->description(), "filesystem error while resolving: File name too long");
}

TEST_F(RedirectResolution, Descriptions) {
  EXPECT_EQ((UnresolvedRedirectReason{Kind::ReadTargetMissing, {}}).description(), "read target does not exist");
  EXPECT_EQ((UnresolvedRedirectReason{Kind::ParentDirectoryMissing, "/a"}).description(),
            "parent directory does not exist: /a");
  EXPECT_EQ((UnresolvedRedirectReason{Kind::ContextOutOfSync, {}}).description(),
            "resolver context is out of sync with parsed redirects");
}

// Corpus rows 4 and 5: the lexical path is the project's, the file opened is elsewhere.
TEST_F(RedirectResolution, ContextFollowsLinksLikeTheKernel) {
  fs::create_directories(root_ / "h");
  std::ofstream(root_ / "h" / ".bashrc") << "";
  fs::create_symlink(root_ / "h" / ".bashrc", root_ / "w" / "link");
  fs::create_directories(root_ / "tmp" / "a");
  fs::create_directory_symlink(root_ / "tmp" / "a", root_ / "w" / "d");
  const std::vector<std::string> lines{"echo x > link", "echo x > d/../o", "echo x > link"};
  auto context = build_resolved_redirect_context(lines, w(""));
  ASSERT_EQ(context.entries().size(), 3u);
  const auto* link = context.resolutions_for("echo x > link");
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(link->size(), 1u);
  EXPECT_EQ((*link)[0].outcome, RedirectOutcome((root_ / "h" / ".bashrc").string()));
  EXPECT_EQ((*link)[0].requested, "link");
  EXPECT_TRUE((*link)[0].is_write);
  const auto* dotdot = context.resolutions_for("echo x > d/../o");
  ASSERT_NE(dotdot, nullptr);
  ASSERT_EQ(dotdot->size(), 1u);
  EXPECT_EQ((*dotdot)[0].outcome, RedirectOutcome((root_ / "tmp" / "o").string()));
  EXPECT_EQ(context.resolutions_for("echo x >  link"), nullptr);

  // No working directory: a relative target under a missing directory stands nowhere.
  auto relative = build_resolved_redirect_context({"echo x > nodir-ow-test/o"}, std::nullopt);
  const auto* missing = relative.resolutions_for("echo x > nodir-ow-test/o");
  ASSERT_NE(missing, nullptr);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].outcome,
            RedirectOutcome(UnresolvedRedirectReason{Kind::ParentDirectoryMissing, "./nodir-ow-test/o"}));
}

rt::Task<void> resolve_on_the_pool(std::string cwd, std::string expected) {
  std::vector<std::string> lines;
  lines.emplace_back("echo x > new.txt");
  auto joined = co_await spawn_resolved_redirect_context(std::move(lines), cwd).join();
  EXPECT_TRUE(joined);
  if (!joined) co_return;
  const auto* resolutions = joined->resolutions_for(std::string_view("echo x > new.txt"));
  EXPECT_NE(resolutions, nullptr);
  if (resolutions == nullptr) co_return;
  EXPECT_EQ(resolutions->at(0).outcome, RedirectOutcome(expected));
}

TEST_F(RedirectResolution, RunsOnTheBlockingPool) {
  rt::TestRuntime runtime;
  runtime.block_on(resolve_on_the_pool(w(""), w("new.txt")));
}

}  // namespace
}  // namespace ow::daemon::permissions

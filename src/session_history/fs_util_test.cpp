#include <gtest/gtest.h>

#include "session_history/fs_util.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(DurableWrite, ReplacesWholeFilesAndRefusesLinks) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(write_file_durably(dir / "fresh", std::string_view("one")));
  EXPECT_EQ(slurp(dir / "fresh"), "one");
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);

  spit(dir / "shared", "old old old");
  fs::permissions(dir / "shared", fs::perms(0640));
  ASSERT_TRUE(write_file_durably(dir / "shared", std::string_view("new")));
  EXPECT_EQ(slurp(dir / "shared"), "new");
  EXPECT_EQ(mode_of(dir / "shared"), 0640u) << "an existing file keeps its mode";

  spit(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");
  auto refused = write_file_durably(dir / "link", std::string_view("evil"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "symlink substitution rejected at " + (dir / "link").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "target"), "keep");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh", "link", "shared", "target"})) << "no temporary file left";

  auto no_parent = write_file_durably(dir / "missing" / "file", std::string_view("x"));
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_NE(no_parent.error().as<SessionHistoryError::Io>(), nullptr);
  ::umask(old_umask);
}

TEST(DurableWrite, ReportsProgressInChunks) {
  TempDir dir;
  std::vector<std::uint64_t> reports;
  const std::string bytes(kChunkBytes + 1, 'a');
  ASSERT_TRUE(write_file_durably_with_progress(
      dir / "f", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      [&](std::uint64_t n) { reports.push_back(n); }));
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{kChunkBytes, kChunkBytes + 1}));
  reports.clear();
  ASSERT_TRUE(write_file_durably_with_progress(dir / "g", {}, [&](std::uint64_t n) { reports.push_back(n); }));
  EXPECT_EQ(reports, std::vector<std::uint64_t>{0});
}

TEST(SymlinkRefusal, MissingPathsDifferByHelper) {
  TempDir dir;
  spit(dir / "file", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string what;
    Result<void> (*check)(const fs::path&);
    fs::path path;
    std::string outcome;   // "ok", "io" or "symlink"
  };
  const std::vector<Case> cases = {
      {"reject_symlink on missing", reject_symlink, dir / "absent", "io"},
      {"reject_symlink_file on missing", reject_symlink_file, dir / "absent", "ok"},
      {"reject_symlink_dir on a directory", reject_symlink_dir, dir.path(), "ok"},
      {"reject_symlink on a file", reject_symlink, dir / "file", "ok"},
      {"reject_symlink on a dangling link", reject_symlink, dir / "dangling", "symlink"},
      {"reject_symlink_file on a dangling link", reject_symlink_file, dir / "dangling", "symlink"},
  };
  for (const auto& c : cases) {
    auto r = c.check(c.path);
    const std::string outcome = r ? "ok" : r.error().as<SessionHistoryError::SymlinkRejected>() ? "symlink" : "io";
    EXPECT_EQ(outcome, c.outcome) << c.what;
  }
}

TEST(TreeCopy, CopiesFilesLinksAndModesAndRefusesToOverwrite) {
  TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "sub");
  spit(src / "a", std::string(kChunkBytes * 2 + 3, 'x'));
  spit(src / "sub" / "b", "bee");
  fs::permissions(src / "sub" / "b", fs::perms(0640));
  fs::create_symlink("../nowhere", src / "sub" / "dangling");

  std::vector<std::uint64_t> reports;
  ASSERT_TRUE(copy_dir_recursive_with_progress(src, dir / "dst" / "deep", [&](std::uint64_t n) { reports.push_back(n); }));
  const fs::path dst = dir / "dst" / "deep";
  EXPECT_EQ(slurp(dst / "a"), slurp(src / "a"));
  EXPECT_EQ(slurp(dst / "sub" / "b"), "bee");
  EXPECT_EQ(mode_of(dst / "sub" / "b"), 0640u);
  ASSERT_TRUE(fs::is_symlink(dst / "sub" / "dangling"));
  EXPECT_EQ(fs::read_symlink(dst / "sub" / "dangling"), "../nowhere");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), kChunkBytes * 2 + 3 + 3);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

  fs::create_directories(dir / "again");
  spit(dir / "again" / "a", "existing");
  auto refused = copy_dir_recursive_with_progress(src, dir / "again", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<SessionHistoryError::Io>(), nullptr);
  EXPECT_EQ(slurp(dir / "again" / "a"), "existing");
}

}  // namespace
}  // namespace ow::session_history

// The atomic writer's fixed failure texts and chunked progress, and durable directory creation.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::base {
namespace {

namespace fs = std::filesystem;

class DurableFileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

// Records mkdir and directory syncs; every exclusive create reports EEXIST when `taken`.
class RecordingFs final : public FileSystem {
 public:
  bool taken = false;
  std::vector<std::string> calls;

  int open(const char* path, int flags, mode_t mode) override {
    if (taken && (flags & O_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY)) dir_fds_[fd] = path;
    return fd;
  }
  int fsync(int fd) override {
    if (auto it = dir_fds_.find(fd); it != dir_fds_.end()) calls.push_back("sync " + it->second);
    return FileSystem::fsync(fd);
  }
  int close(int fd) override {
    dir_fds_.erase(fd);
    return FileSystem::close(fd);
  }
  int mkdir(const char* path, mode_t mode) override {
    calls.push_back("mkdir " + std::string(path));
    return FileSystem::mkdir(path, mode);
  }

 private:
  std::map<int, std::string> dir_fds_;
};

TEST_F(DurableFileOpsTest, AtomicWriteRefusalsCarryTheirFixedTexts) {
  struct Case {
    fs::path target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "path has no parent"},
      {"/", "path has no parent"},
      {dir_ / "sub" / "..", "path has no filename"},
      {dir_ / ".", "path has no filename"},
      {dir_ / "trailing" / "", "path has no filename"},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, std::string_view("x"), 0600);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error().os_message(), c.text) << c.target;
    EXPECT_EQ(r.error().error_number, EINVAL) << c.target;
  }

  RecordingFs seam;
  seam.taken = true;
  ScopedFileSystem installed(seam);
  auto r = write_file_atomic(dir_ / "file", std::string_view("x"), 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_message(), "could not allocate a unique atomic sidecar temp path");
  EXPECT_EQ(r.error().error_number, EEXIST);
  EXPECT_FALSE(fs::exists(dir_ / "file"));
}

TEST_F(DurableFileOpsTest, AtomicWriteReportsProgressPerChunk) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> reports;
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {10, {10}},
      {65536, {65536}},
      {65536 * 2 + 5, {65536, 131072, 131077}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> reports;
    const std::string content(c.size, 'z');
    auto r = write_file_atomic(dir_ / "f", content, 0600, [&](std::uint64_t n) { reports.push_back(n); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(reports, c.reports) << c.size;
    std::ifstream in(dir_ / "f", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

TEST_F(DurableFileOpsTest, CreatedDirectoriesAreSyncedIntoTheirParents) {
  RecordingFs seam;
  ScopedFileSystem installed(seam);
  const fs::path leaf = dir_ / "a" / "b";
  auto created = create_directories_durably(leaf, 0700);
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_TRUE(*created);
  // Every directory first, then their parents, deepest first: one journal commit for the chain.
  const std::vector<std::string> expected = {
      "mkdir " + (dir_ / "a").string(), "mkdir " + leaf.string(),
      "sync " + (dir_ / "a").string(), "sync " + dir_.string()};
  EXPECT_EQ(seam.calls, expected);
  struct stat st{};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  seam.calls.clear();
  created = create_directories_durably(leaf, 0700);
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(*created);
  EXPECT_TRUE(seam.calls.empty());

  { std::ofstream(dir_ / "file") << "x"; }
  auto under_file = create_directories_durably(dir_ / "file" / "sub");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().error_number, ENOTDIR);
}

}  // namespace
}  // namespace ow::base

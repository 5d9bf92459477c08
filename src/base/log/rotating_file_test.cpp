#include "base/log/rotating_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::base::log {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

RotatingLogFile open_log(const fs::path& path, std::uint64_t max_bytes, std::uint32_t keep) {
  auto fd = open_private_file(path);
  if (!fd) throw std::runtime_error(fd.error().error.display());
  return RotatingLogFile(path, std::move(*fd), fs::file_size(path), max_bytes, keep);
}

// A line of exactly `n` bytes (newline included).
std::string line_of(std::size_t n, char c) { return std::string(n - 1, c) + "\n"; }

// Fails every open of a path ending in `suffix` while `failing` is set.
class FailingOpens final : public FileSystem {
 public:
  explicit FailingOpens(std::string suffix) : suffix_(std::move(suffix)) {}
  int open(const char* path, int flags, mode_t mode) override {
    if (failing && std::string_view(path).ends_with(suffix_)) {
      errno = EACCES;
      return -1;
    }
    return FileSystem::open(path, flags, mode);
  }
  bool failing = true;

 private:
  std::string suffix_;
};

TEST(OpenPrivateFile, CreatesPrivateFilesCorrectsModesAndRefusesLinks) {
  TempDir dir;
  ASSERT_TRUE(open_private_file(dir / "new.log"));
  EXPECT_EQ(mode_of(dir / "new.log"), 0600u);

  put(dir / "wide.log", "kept\n");
  ::chmod((dir / "wide.log").c_str(), 0644);
  auto fd = open_private_file(dir / "wide.log");
  ASSERT_TRUE(fd);
  EXPECT_EQ(mode_of(dir / "wide.log"), 0600u);
  ASSERT_EQ(::write(fd->get(), "more\n", 5), 5);
  EXPECT_EQ(slurp(dir / "wide.log"), "kept\nmore\n");  // appended, never truncated

  fs::create_symlink(dir / "wide.log", dir / "link.log");
  auto link = open_private_file(dir / "link.log");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, OpenPrivateError::Kind::open);
  EXPECT_EQ(link.error().error.error_number, ELOOP);
}

TEST(RotatingLogFile, TheCrossingLineStaysInTheFileThatRotates) {
  struct Row {
    const char* name;
    bool older_files;
  };
  for (const Row row : {Row{"with older files", true}, Row{"without older files", false}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path live = dir / "daemon.log";
    if (row.older_files) {
      put(dir / "daemon.log.1", "one\n");
      put(dir / "daemon.log.2", "two\n");
    }
    auto log = open_log(live, 1024, 2);
    ASSERT_EQ(log.write(line_of(1000, 'a')), 0);
    EXPECT_EQ(fs::exists(dir / "daemon.log.1"), row.older_files);
    ASSERT_EQ(log.write(line_of(30, 'b')), 0);  // 1030 bytes: crosses the threshold
    EXPECT_EQ(log.state(), RotatingLogFile::State::Normal);
    EXPECT_EQ(slurp(dir / "daemon.log.1"), line_of(1000, 'a') + line_of(30, 'b'));
    if (row.older_files) {
      EXPECT_EQ(slurp(dir / "daemon.log.2"), "one\n");
    }
    EXPECT_FALSE(fs::exists(dir / "daemon.log.3"));
    EXPECT_EQ(slurp(live), "");
    EXPECT_EQ(mode_of(live), 0600u);
    ASSERT_EQ(log.write("next\n"), 0);
    EXPECT_EQ(slurp(live), "next\n");
    EXPECT_EQ(log.bytes_written()->load(), 1035u);
  }
}

TEST(RotatingLogFile, MaxBytesZeroNeverRotates) {
  TempDir dir;
  auto log = open_log(dir / "daemon.log", 0, 2);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(log.write(line_of(100, 'x')), 0);
  EXPECT_EQ(fs::file_size(dir / "daemon.log"), 20000u);
  EXPECT_FALSE(fs::exists(dir / "daemon.log.1"));
}

TEST(RotatingLogFile, AnUndeletableOldestFileStopsTheRotationUntilAnotherThreshold) {
  TempDir dir;
  const fs::path live = dir / "daemon.log";
  fs::create_directories(dir / "daemon.log.2" / "blocker");  // unlink fails with EISDIR
  put(dir / "daemon.log.1", "one\n");
  auto log = open_log(live, 100, 2);
  ASSERT_EQ(log.write(line_of(100, 'a')), 0);
  EXPECT_EQ(log.state(), RotatingLogFile::State::RotationFailed);
  EXPECT_EQ(slurp(dir / "daemon.log.1"), "one\n");  // nothing renamed
  EXPECT_EQ(fs::file_size(live), 100u);

  fs::remove_all(dir / "daemon.log.2");
  ASSERT_EQ(log.write(line_of(99, 'b')), 0);  // 99 bytes since the failure: no attempt yet
  EXPECT_EQ(log.state(), RotatingLogFile::State::RotationFailed);
  EXPECT_EQ(fs::file_size(live), 199u);
  ASSERT_EQ(log.write("c\n"), 0);
  EXPECT_EQ(log.state(), RotatingLogFile::State::Normal);
  EXPECT_EQ(slurp(dir / "daemon.log.2"), "one\n");
  EXPECT_EQ(fs::file_size(dir / "daemon.log.1"), 201u);
  EXPECT_EQ(slurp(live), "");
}

TEST(RotatingLogFile, AFailedReopenWritesOnIntoTheRenamedFile) {
  TempDir dir;
  const fs::path live = dir / "daemon.log";
  auto log = open_log(live, 100, 1);
  FailingOpens opens("daemon.log");
  {
    ScopedFileSystem seam(opens);
    ASSERT_EQ(log.write(line_of(100, 'a')), 0);
    EXPECT_EQ(log.state(), RotatingLogFile::State::ReopenFailed);
    EXPECT_FALSE(fs::exists(live));
    ASSERT_EQ(log.write(line_of(60, 'b')), 0);
    EXPECT_EQ(fs::file_size(dir / "daemon.log.1"), 160u);
    opens.failing = false;
    ASSERT_EQ(log.write(line_of(39, 'c')), 0);  // 99 since the failure: not yet
    EXPECT_FALSE(fs::exists(live));
    ASSERT_EQ(log.write("d\n"), 0);  // the reopen comes after another max_bytes
    EXPECT_EQ(log.state(), RotatingLogFile::State::Normal);
  }
  EXPECT_EQ(fs::file_size(dir / "daemon.log.1"), 201u);
  ASSERT_EQ(log.write("e\n"), 0);
  EXPECT_EQ(slurp(live), "e\n");
}

}  // namespace
}  // namespace ow::base::log

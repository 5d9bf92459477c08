#include "base/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/test_peers.hpp"

namespace ow::base {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow_file_ops_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    fs::remove_all(dir_);
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FileOpsTest, AtomicWriteCreatesAndReplacesWithMode) {
  struct Case {
    std::string content;
    mode_t mode;
    mode_t expected_mode;
  };
  const std::vector<Case> cases = {
      {"first", 0600, 0600},
      {"", 0640, 0640},
      {std::string(200'000, 'x'), 0666, 0644},  // the umask still narrows the mode
  };
  const fs::path target = dir_ / "state.json";
  for (const auto& c : cases) {
    auto r = write_file_atomic(target, c.content, c.mode);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(slurp(target), c.content);
    EXPECT_EQ(mode_of(target), c.expected_mode);
    EXPECT_EQ(entries(), std::set<std::string>{"state.json"}) << "temporary file left behind";
  }
}

// Forwards every call to the real one and notes it with what it concerns: "dir", "temp" (a
// temporary sibling) or the file name.
class RecordingFileSystem final : public FileSystem {
 public:
  explicit RecordingFileSystem(fs::path dir) : dir_(std::move(dir)) {}

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) open_[fd] = label(path);
    calls.push_back("open " + label(path));
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    calls.push_back("write " + open_[fd]);
    return FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override {
    calls.push_back("fsync " + open_[fd]);
    return FileSystem::fsync(fd);
  }
  int close(int fd) override {
    calls.push_back("close " + open_[fd]);
    open_.erase(fd);
    return FileSystem::close(fd);
  }
  int rename(const char* from, const char* to) override {
    calls.push_back("rename " + label(from) + " " + label(to));
    return FileSystem::rename(from, to);
  }
  int unlink(const char* path) override {
    calls.push_back("unlink " + label(path));
    return FileSystem::unlink(path);
  }

  std::vector<std::string> calls;

 private:
  std::string label(const fs::path& path) const {
    if (path == dir_) return "dir";
    const std::string name = path.filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) return "temp";
    return name;
  }

  fs::path dir_;
  std::map<int, std::string> open_;
};

// The data must be durable before the name points at it, and the new name durable before we
// return: a crash in between leaves the old content or the new, never an empty file.
TEST_F(FileOpsTest, AtomicWriteFlushesTheFileBeforeRenameAndTheDirectoryAfter) {
  RecordingFileSystem recorder(dir_);
  {
    ScopedFileSystem scoped(recorder);
    ASSERT_TRUE(write_file_atomic(dir_ / "state.json", std::string_view("data"), 0600));
  }
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open temp", "write temp", "fsync temp", "close temp",
                                                      "rename temp state.json", "open dir", "fsync dir",
                                                      "close dir"}));
  EXPECT_EQ(slurp(dir_ / "state.json"), "data");
}

TEST_F(FileOpsTest, AtomicWriteReplacesSymlinkInsteadOfFollowingIt) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", std::string_view("new"), 0600).has_value());
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "link"), "new");
}

TEST_F(FileOpsTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
  fs::create_directory(dir_ / "occupied");
  { std::ofstream(dir_ / "occupied" / "inner") << "x"; }
  struct Case {
    fs::path target;
    std::string operation;
    int error_number;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing" / "file", "create", ENOENT},
      {dir_ / "occupied", "rename", EISDIR},
      {dir_ / "occupied" / "", "write", EINVAL},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, std::string_view("data"), 0600);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error().operation, c.operation) << c.target;
    EXPECT_EQ(r.error().error_number, c.error_number) << c.target;
    EXPECT_EQ(r.error().cleanup_error_number, 0);
    EXPECT_EQ(entries(), (std::set<std::string>{"occupied"})) << c.target;
  }
  EXPECT_EQ(slurp(dir_ / "occupied" / "inner"), "x");
}

TEST_F(FileOpsTest, ConcurrentAtomicWritersNeverTearTheFile) {
  const fs::path target = dir_ / "shared";
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'})
    writers.emplace_back([&target, c] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(target, std::string(4096, c), 0600));
    });
  for (auto& t : writers) t.join();
  const std::string content = slurp(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_EQ(entries(), std::set<std::string>{"shared"});
}

TEST_F(FileOpsTest, NoFollowOpensRefuseSymlinks) {
  const fs::path file = dir_ / "file";
  { std::ofstream(file) << "content"; }
  fs::create_symlink(file, dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");

  auto read = read_file_nofollow(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "content");

  struct Case {
    std::string what;
    std::expected<void, FileError> (*op)(const fs::path&);
    fs::path path;
    int error_number;
  };
  auto open_read = +[](const fs::path& p) -> std::expected<void, FileError> {
    auto r = open_read_nofollow(p);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto create = +[](const fs::path& p) -> std::expected<void, FileError> {
    auto r = create_exclusive_nofollow(p, 0600);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"read through link", open_read, dir_ / "link", ELOOP},
      {"read missing", open_read, dir_ / "absent", ENOENT},
      {"create over file", create, file, EEXIST},
      {"create over link", create, dir_ / "link", EEXIST},
      {"create over dangling link", create, dir_ / "dangling", EEXIST},
  };
  for (const auto& c : cases) {
    auto r = c.op(c.path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().error_number, c.error_number) << c.what;
    EXPECT_EQ(r.error().path, c.path) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(slurp(file), "content");

  auto created = create_exclusive_nofollow(dir_ / "fresh", 0600);
  ASSERT_TRUE(created.has_value());
  const std::string_view data = "abc";
  ASSERT_TRUE(write_all(created->get(),
                        {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()},
                        dir_ / "fresh"));
  ASSERT_TRUE(full_flush(created->get(), dir_ / "fresh"));
  ASSERT_TRUE(created->close(dir_ / "fresh"));
  EXPECT_EQ(slurp(dir_ / "fresh"), "abc");
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0600u);
}

TEST(FileError, WriteFailureCarriesErrnoAndText) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  OW_SKIP_WITHOUT_PEER(fd >= 0, "/dev/full");
  UniqueFd owned(fd);
  const std::uint8_t byte = 0;
  auto r = write_all(owned.get(), {&byte, 1}, "/dev/full");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_number, ENOSPC);
  EXPECT_EQ(r.error().os_message(), "No space left on device (os error 28)");
  EXPECT_EQ(r.error().display(), "write /dev/full: No space left on device (os error 28)");
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
}

}  // namespace
}  // namespace ow::base

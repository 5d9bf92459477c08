#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "rt/runtime.hpp"
#include "session_history/lock.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string held_by(std::optional<std::uint32_t> pid) {
  return SessionHistoryError(SessionHistoryError::LockHeld{pid}).display();
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

TEST(StorageLock, SecondAcquisitionInOneProcessIsRefused) {
  TempDir dir;
  const fs::path path = dir / "ns" / "storage.lock";
  {
    auto first = SessionStorageLock::try_acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(mode_of(path), 0600u);
    auto second = SessionStorageLock::try_acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), held_by(own_pid()));
  }
  spit(path, "stale 1\n");
  auto again = SessionStorageLock::try_acquire(path);
  ASSERT_TRUE(again.has_value()) << "dropping the lock released it";
  EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n");
}

TEST(StorageLock, HolderPidIsReadFromTheFile) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},         {"word\n", std::nullopt}, {" 4242\n", 4242},
      {"+17", 17},                {"99999999999", std::nullopt}, {"-3", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "storage.lock";
    spit(path, c.content);
    // Another open file holds the lock without touching the content.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = SessionStorageLock::try_acquire(path);
    ::close(fd);
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error().display(), held_by(c.pid)) << c.content;
    EXPECT_EQ(slurp(path), c.content) << "a refused acquisition leaves the file alone";
  }
}

TEST(StorageLock, RefusesLinksAndNamelessPaths) {
  TempDir dir;
  spit(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", dir / "storage.lock");
  auto linked = SessionStorageLock::try_acquire(dir / "storage.lock");
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().as<SessionHistoryError::SymlinkRejected>(), nullptr) << linked.error().display();

  const fs::path nameless = dir / "sub" / "..";
  auto refused = SessionStorageLock::try_acquire(nameless);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid migration state: storage lock path has no file name: " + nameless.string());
}

TEST(StorageLock, ProtectsComparesCanonicalPaths) {
  TempDir dir;
  fs::create_directories(dir / "real" / "a");
  fs::create_symlink(dir / "real", dir / "alias");
  auto lock = SessionStorageLock::try_acquire(dir / "real" / "a" / "storage.lock");
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(*protects(*lock, dir / "alias" / "a" / "storage.lock"));
  EXPECT_TRUE(*protects(*lock, dir / "real" / "." / "a" / "." / "storage.lock"));
  EXPECT_FALSE(*protects(*lock, dir / "real" / "b" / "storage.lock"));
  EXPECT_TRUE(fs::is_directory(dir / "real" / "b")) << "the parent of the asked path is created";
}

// The helper prints one line when it holds the lock (or failed to); processes are real.
class LockAcrossProcesses : public ::testing::Test {
 protected:
  proc::Child start(std::string mode, const fs::path& lock) {
    auto child = proc::spawn({.program = OW_LOCK_HOLDER, .args = {std::move(mode), lock.string()}});
    if (!child) throw std::runtime_error(child.error().display());
    return std::move(*child);
  }
  static rt::Task<std::string> first_line(proc::PipeReader& out) {
    std::string line;
    char buf[64];
    while (line.find('\n') == std::string::npos) {
      auto n = co_await out.read_some(buf);
      if (!n || *n == 0) break;
      line.append(buf, *n);
    }
    co_return line;
  }
  std::string line_of(proc::Child& child) {
    auto out = child.take_stdout();
    return runtime_.block_on(first_line(*out));
  }
  void kill_and_reap(proc::Child& child) {
    ASSERT_TRUE(child.signal(SIGKILL));
    EXPECT_EQ(runtime_.block_on(child.wait())->signal, SIGKILL);
  }
  rt::Runtime runtime_{{.worker_threads = 1}};
};

TEST_F(LockAcrossProcesses, HeldElsewhereUntilTheHolderIsKilled) {
  TempDir dir;
  const fs::path path = dir / "storage.lock";
  proc::Child holder = start("hold", path);
  ASSERT_EQ(line_of(holder), "locked " + std::to_string(holder.id()) + "\n");
  auto refused = SessionStorageLock::try_acquire(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), held_by(static_cast<std::uint32_t>(holder.id())));
  kill_and_reap(holder);
  auto won = SessionStorageLock::try_acquire(path);
  ASSERT_TRUE(won.has_value()) << won.error().display();

  proc::Child other = start("try", path);
  EXPECT_EQ(line_of(other), held_by(own_pid()) + "\n");
  EXPECT_EQ(runtime_.block_on(other.wait())->code, 0);
}

TEST_F(LockAcrossProcesses, AChildOfTheHolderDoesNotKeepIt) {
  TempDir dir;
  const fs::path path = dir / "storage.lock";
  proc::Child holder = start("hold-spawn", path);
  const std::string line = line_of(holder);
  ASSERT_TRUE(line.starts_with("locked ")) << line;
  const pid_t sleeper = std::stoi(line.substr(7));
  kill_and_reap(holder);
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the holder's child outlives it";
  auto won = SessionStorageLock::try_acquire(path);
  EXPECT_TRUE(won.has_value()) << won.error().display();
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace ow::session_history

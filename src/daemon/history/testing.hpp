// Test support for the history module: a file system that fails chosen calls, and a state
// with a session directory ready to write. Test code only.
#pragma once

#include <errno.h>
#include <fcntl.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_seam.hpp"
#include "daemon/history/in_process_state.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::history::testing {

using namespace ow::session_history::testing;

enum class FsOp { open, write, fsync, close, rename, ftruncate, mkdir, unlink };

// Forwards every call to the real file system, knows the path behind each descriptor, and lets
// a subclass see each call first: to count, record or fail it, or to write only half.
class TrackingFileSystem : public base::FileSystem {
 public:
  struct Call {
    FsOp op;
    std::string path;   // the path opened (or behind the descriptor), renamed to, made or removed
    int fd = -1;
    bool directory = false;   // an open with O_DIRECTORY, or a descriptor opened so
  };
  // Run the call (error 0), fail it with `error`, or (writes) write half of the bytes.
  struct Action {
    int error = 0;
    bool half = false;
  };

  int open(const char* path, int flags, mode_t mode) override {
    const Call call{FsOp::open, path, -1, (flags & O_DIRECTORY) != 0};
    if (const Action a = before(call); a.error) return fail(a.error);
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(paths_mutex_);
      open_[fd] = {path, call.directory};
    }
    opened(call, fd);
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    const Action a = before(call_on(FsOp::write, fd));
    if (a.error) return fail(a.error);
    return FileSystem::write(fd, data, a.half && size > 1 ? size / 2 : size);
  }
  int fsync(int fd) override {
    const Call call = call_on(FsOp::fsync, fd);
    if (const Action a = before(call); a.error) return fail(a.error);
    const int r = FileSystem::fsync(fd);
    if (r == 0) synced(call);
    return r;
  }
  int close(int fd) override {
    const Call call = call_on(FsOp::close, fd);
    {
      std::lock_guard lock(paths_mutex_);
      open_.erase(fd);
    }
    const Action a = before(call);
    const int r = FileSystem::close(fd);
    return a.error ? fail(a.error) : r;
  }
  int rename(const char* from, const char* to) override {
    if (const Action a = before({FsOp::rename, to}); a.error) return fail(a.error);
    return FileSystem::rename(from, to);
  }
  int ftruncate(int fd, off_t length) override {
    if (const Action a = before(call_on(FsOp::ftruncate, fd)); a.error) return fail(a.error);
    return FileSystem::ftruncate(fd, length);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (const Action a = before({FsOp::mkdir, path}); a.error) return fail(a.error);
    return FileSystem::mkdir(path, mode);
  }
  int unlink(const char* path) override {
    if (const Action a = before({FsOp::unlink, path}); a.error) return fail(a.error);
    return FileSystem::unlink(path);
  }

 protected:
  // Called before every operation, from any thread.
  virtual Action before(const Call& call) = 0;
  // After a successful open (fd >= 0) or a failed one (fd < 0), and after a successful sync.
  virtual void opened(const Call&, int) {}
  virtual void synced(const Call&) {}

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  Call call_on(FsOp op, int fd) const {
    std::lock_guard lock(paths_mutex_);
    auto it = open_.find(fd);
    if (it == open_.end()) return {op, {}, fd};
    return {op, it->second.first, fd, it->second.second};
  }

  mutable std::mutex paths_mutex_;
  std::map<int, std::pair<std::string, bool>> open_;
};

inline std::string_view op_name(FsOp op) {
  static constexpr std::string_view names[] = {"open", "write", "fsync", "close", "rename", "ftruncate", "mkdir", "unlink"};
  return names[static_cast<int>(op)];
}

// Fails the n-th call (from 1) of an operation whose path contains a text; a failing write
// may first write half of its bytes (a short write), as a full disk does.
struct FsFault {
  FsOp op;
  std::string path_contains;   // "" matches every path
  int nth = 1;                 // 0: every matching call
  int error = EIO;
  bool short_write_first = false;
};

class FaultyFileSystem final : public TrackingFileSystem {
 public:
  explicit FaultyFileSystem(std::vector<FsFault> faults = {}) : faults_(std::move(faults)) {}

  void set_faults(std::vector<FsFault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    seen_.clear();
  }
  // Every call made, as "op path".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 protected:
  // A fault with a short write first matches twice: the short write, then the failure.
  Action before(const Call& call) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(op_name(call.op)) + " " + call.path);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      FsFault& f = faults_[i];
      if (f.op != call.op || call.path.find(f.path_contains) == std::string::npos) continue;
      const int n = ++seen_[i];
      if (f.nth != 0 && n != f.nth) continue;
      if (f.short_write_first) {
        f.short_write_first = false;
        if (f.nth != 0) ++f.nth;
        return {0, true};
      }
      return {f.error, false};
    }
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FsFault> faults_;
  std::map<std::size_t, int> seen_;
  std::vector<std::string> calls_;
};

inline const core::SessionId& test_session_id() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}

inline SessionCapture test_capture() {
  auto inventory = std::make_shared<core::CredentialInventory>();
  inventory->add_secret("sk-test-secret-value-0001");
  return {"build", "model-x", std::move(inventory), *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
}

// A sessions root under `root` with a v1 session directory (manifest included) for
// test_session_id(); returns the session directory.
inline std::filesystem::path make_v1_session(const std::filesystem::path& sessions_dir) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions_dir);
  auto dir = roots.create_v1_session(test_session_id(), {1700000000, 0});
  if (!dir) throw std::runtime_error(dir.error().display());
  return *dir;
}

template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2});
  return runtime.block_on(std::move(task));
}

}  // namespace ow::daemon::history::testing

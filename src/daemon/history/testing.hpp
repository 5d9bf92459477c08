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

// Fails the n-th call (from 1) of an operation whose path contains a text; a failing write
// may first write half of its bytes (a short write), as a full disk does.
struct FsFault {
  FsOp op;
  std::string path_contains;   // the path opened, renamed to, created or removed; "" matches all
  int nth = 1;                 // 0: every matching call
  int error = EIO;
  bool short_write_first = false;
};

class FaultyFileSystem final : public base::FileSystem {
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

  int open(const char* path, int flags, mode_t mode) override {
    if (auto e = fault(FsOp::open, path, "open")) return fail(*e);
    const int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mutex_);
      paths_[fd] = path;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    std::optional<FsFault> hit = match(FsOp::write, path_of(fd), "write");
    if (!hit) return FileSystem::write(fd, data, size);
    if (hit->short_write_first && size > 1) return FileSystem::write(fd, data, size / 2);
    return fail(hit->error);
  }
  int fsync(int fd) override {
    if (auto e = fault(FsOp::fsync, path_of(fd), "fsync")) return fail(*e);
    return FileSystem::fsync(fd);
  }
  int close(int fd) override {
    const std::string path = path_of(fd);
    {
      std::lock_guard lock(mutex_);
      paths_.erase(fd);
    }
    if (auto e = fault(FsOp::close, path, "close")) {
      FileSystem::close(fd);
      return fail(*e);
    }
    return FileSystem::close(fd);
  }
  int rename(const char* from, const char* to) override {
    if (auto e = fault(FsOp::rename, to, "rename")) return fail(*e);
    return FileSystem::rename(from, to);
  }
  int ftruncate(int fd, off_t length) override {
    if (auto e = fault(FsOp::ftruncate, path_of(fd), "ftruncate")) return fail(*e);
    return FileSystem::ftruncate(fd, length);
  }
  int mkdir(const char* path, mode_t mode) override {
    if (auto e = fault(FsOp::mkdir, path, "mkdir")) return fail(*e);
    return FileSystem::mkdir(path, mode);
  }
  int unlink(const char* path) override {
    if (auto e = fault(FsOp::unlink, path, "unlink")) return fail(*e);
    return FileSystem::unlink(path);
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  std::string path_of(int fd) const {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }
  // A fault with a short write first matches twice: the short write, then the failure.
  std::optional<FsFault> match(FsOp op, const std::string& path, const char* name) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(name) + " " + path);
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      FsFault& f = faults_[i];
      if (f.op != op || path.find(f.path_contains) == std::string::npos) continue;
      const int n = ++seen_[i];
      if (f.nth != 0 && n != f.nth) continue;
      FsFault hit = f;
      if (f.short_write_first) {
        f.short_write_first = false;
        if (f.nth != 0) ++f.nth;
      }
      return hit;
    }
    return std::nullopt;
  }
  std::optional<int> fault(FsOp op, const std::string& path, const char* name) {
    auto f = match(op, path, name);
    if (!f) return std::nullopt;
    return f->error;
  }

  mutable std::mutex mutex_;
  std::vector<FsFault> faults_;
  std::map<std::size_t, int> seen_;
  std::map<int, std::string> paths_;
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

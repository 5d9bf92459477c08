// `storage.lock`: a session's ownership lock, an exclusive whole-file `flock` on a file in the
// session's migration namespace. It belongs to the open file, so a second acquisition in the
// same process fails like one from another process, and the operating system releases it when
// the holder dies. The file keeps the last holder's pid; only the lock on it counts.
#pragma once

#include <filesystem>

#include "base/file_ops.hpp"
#include "session_history/error.hpp"

namespace ow::session_history {

class SessionStorageLock {
 public:
  SessionStorageLock(SessionStorageLock&&) noexcept = default;
  SessionStorageLock& operator=(SessionStorageLock&& other) noexcept;
  SessionStorageLock(const SessionStorageLock&) = delete;
  SessionStorageLock& operator=(const SessionStorageLock&) = delete;
  // Unlocks explicitly, then closes; the file stays.
  ~SessionStorageLock();

  // Never waits. LockHeld (with the pid read from the file, when it holds one) when another
  // open file holds the lock; SymlinkRejected when the lock file is a link; Io otherwise.
  // On success the file holds this process's pid and a line feed.
  static Result<SessionStorageLock> try_acquire(const std::filesystem::path& lock_path);

  // The canonical path of the lock file.
  const std::filesystem::path& path() const { return path_; }

 private:
  SessionStorageLock(std::filesystem::path path, base::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}
  void release();

  std::filesystem::path path_;
  base::UniqueFd file_;
};

// The lock path with its parent resolved to a canonical absolute path (the parent and missing
// ancestors are created first). InvalidMigrationState when the path has no file name.
Result<std::filesystem::path> canonical_lock_path(const std::filesystem::path& lock_path);

// Whether `lock` is the lock of `lock_path`, however that path is written.
Result<bool> protects(const SessionStorageLock& lock, const std::filesystem::path& lock_path);

}  // namespace ow::session_history

// `update.lock`: an exclusive whole-file advisory lock that serialises every process that
// updates, recovers or records update state. The lock belongs to the open file, so a second
// lock on the same file in one process waits like another process would. The file is never
// written to and never deleted.
#pragma once

#include <expected>
#include <filesystem>

#include "base/file_ops.hpp"
#include "updater/error.hpp"

namespace ow::updater {

class UpdateLock {
 public:
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) noexcept = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

  // Creates the directory, opens the file without following a symbolic link (mode 0600, and
  // set to 0600 whatever it was), then tries the lock every 50 ms for 10 s. LockError
  // "timed out acquiring update lock" when another holder keeps it, the system's text otherwise.
  static std::expected<UpdateLock, UpdaterError> acquire(const std::filesystem::path& path);

 private:
  explicit UpdateLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace ow::updater

// The private directory a Copilot provider gives the CLI as its sessions' working directory:
// "ostrawind-copilot-" and a random 64-bit hexadecimal suffix under the system's temporary
// directory, created with mode 0700 and never through an existing path. The directory and all
// in it are removed when the last handle (the provider's, or a turn's) is released.
#pragma once

#include "providers/provider.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>

namespace ow::providers::copilot {

class PrivateWorkingDirectory {
 public:
  explicit PrivateWorkingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  // Removes the directory with everything in it; a failure is ignored.
  ~PrivateWorkingDirectory();
  PrivateWorkingDirectory(const PrivateWorkingDirectory&) = delete;
  PrivateWorkingDirectory& operator=(const PrivateWorkingDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates a new directory under `parent` (not its parents); "copilot_working_directory_unavailable"
// naming the path and the system's error when that fails, an existing path included.
std::expected<std::shared_ptr<PrivateWorkingDirectory>, ProviderError> create_private_working_directory(
    const std::filesystem::path& parent);

// The provider's held directory: reused while it still is a directory, else replaced by a new
// one (the old one goes once no turn uses it). Thread-safe; the lock is never held across waits.
class WorkingDirectorySlot {
 public:
  // `parent` empty: the system's temporary directory.
  explicit WorkingDirectorySlot(std::filesystem::path parent = {}) : parent_(std::move(parent)) {}
  std::expected<std::shared_ptr<PrivateWorkingDirectory>, ProviderError> acquire();

 private:
  std::mutex mutex_;
  std::filesystem::path parent_;
  std::shared_ptr<PrivateWorkingDirectory> held_;
};

}  // namespace ow::providers::copilot

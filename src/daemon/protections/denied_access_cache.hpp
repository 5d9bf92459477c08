// Directories that refused access (permission denied): discovery skips them until a
// configuration reload clears the cache, so the developer's later fix is tried again.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "core/tool/no_go_dirs.hpp"

namespace ow::daemon::protections {

class DeniedAccessCache final : public core::DeniedAccessChecker {
 public:
  bool check(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
  }
  void record(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    paths_.insert(std::move(path));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

  bool is_denied(const std::filesystem::path& path) const override { return check(path); }
  void record_denied(std::filesystem::path path) override { record(std::move(path)); }

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;   // exact values, no normalisation
};

}  // namespace ow::daemon::protections

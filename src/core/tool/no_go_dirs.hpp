// Directories that project walks and file searches never enter, plus an optional cache of
// paths whose access the operating system already denied.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace ow::core {

// Must be safe for concurrent use.
class DeniedAccessChecker {
 public:
  virtual ~DeniedAccessChecker() = default;
  virtual bool is_denied(const std::filesystem::path& path) const = 0;
  virtual void record_denied(std::filesystem::path path) = 0;
};

// The daemon's checker: directories that refused access, compared exactly (no normalisation).
// Discovery skips them until a configuration reload clears the cache, so the developer's later
// fix is tried again.
class DeniedAccessCache final : public DeniedAccessChecker {
 public:
  bool check(const std::filesystem::path& path) const;
  void record(std::filesystem::path path);
  void clear();
  std::size_t size() const;

  bool is_denied(const std::filesystem::path& path) const override;
  void record_denied(std::filesystem::path path) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

class NoGoDirSet {
 public:
  NoGoDirSet(const std::filesystem::path& home, std::shared_ptr<DeniedAccessChecker> denied);

  // ~/Library, ~/.Trash, ~/Applications, /System, /private, /Volumes, /Network, in that order.
  static std::vector<std::filesystem::path> macos_defaults(const std::filesystem::path& home);

  // A no-go directory (asked as a directory), or any entry the denial cache knows.
  bool should_skip(const std::filesystem::path& path, bool is_dir) const;
  void record_denied(std::filesystem::path path) const;
  // The path is one of the no-go directories or lies below one, component by component.
  bool is_at_or_inside_no_go(const std::filesystem::path& path) const;
  bool has_denial_checker() const { return denied_ != nullptr; }
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

 private:
  std::vector<std::filesystem::path> dirs_;
  std::shared_ptr<DeniedAccessChecker> denied_;
};

// Component-wise equality: a trailing or repeated "/" does not matter.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ow::core

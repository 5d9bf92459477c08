// Whether a configuration or context file that is a symbolic link is skipped
// (`daemon.follow_symlinks_for_configs` off). The daemon wiring owns the policy;
// FilesystemSymlinkPolicy asks the file system, InMemorySymlinkPolicy a fixed set of links.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace ow::daemon::services {

struct SymlinkSkipNotice {
  std::string path;
  std::string description;
  friend bool operator==(const SymlinkSkipNotice&, const SymlinkSkipNotice&) = default;
};

class SymlinkPolicy {
 public:
  virtual ~SymlinkPolicy() = default;
  // A notice when the path itself is a symbolic link and following is off.
  virtual std::optional<SymlinkSkipNotice> check_symlink(const std::filesystem::path& path,
                                                         const std::string& description, bool follow) const = 0;
};

// WARN "Skipped symlinked config/context file. ..." with `path` and `description`.
void warn_skipped(const SymlinkSkipNotice& notice);

class FilesystemSymlinkPolicy final : public SymlinkPolicy {
 public:
  std::optional<SymlinkSkipNotice> check_symlink(const std::filesystem::path& path, const std::string& description,
                                                 bool follow) const override;
};

class InMemorySymlinkPolicy final : public SymlinkPolicy {
 public:
  explicit InMemorySymlinkPolicy(std::set<std::filesystem::path> links = {}) : links_(std::move(links)) {}
  std::optional<SymlinkSkipNotice> check_symlink(const std::filesystem::path& path, const std::string& description,
                                                 bool follow) const override {
    if (follow || !links_.contains(path)) return std::nullopt;
    return SymlinkSkipNotice{path.string(), description};
  }

 private:
  std::set<std::filesystem::path> links_;
};

}  // namespace ow::daemon::services

// Small helpers the two halves of the POSIX backend share (descents and file operations).
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"

namespace ow::daemon::project_fs::backend::detail {

std::error_code last_error();
// F_DUPFD_CLOEXEC.
std::expected<base::UniqueFd, std::error_code> duplicate(int fd);
bool is_normal_component(const std::filesystem::path& component);
// The non-empty components (a trailing separator yields none).
std::vector<std::filesystem::path> components_of(const std::filesystem::path& path);
// Any failure is PermissionDenied.
std::expected<std::filesystem::path, core::ToolError> canonical_or_denied(const std::filesystem::path& path);
// The directory a descent stands in: the caller's handle until the first step, then the
// handle it opened, so a descent of n steps makes n opens and no duplicate.
class DescentCursor {
 public:
  explicit DescentCursor(int base) : base_(base) {}
  int get() const { return owned_.valid() ? owned_.get() : base_; }
  void advance(base::UniqueFd next) { owned_ = std::move(next); }
  // The handle reached; a duplicate of the base when no step was taken.
  std::expected<base::UniqueFd, std::error_code> take();

 private:
  int base_;
  base::UniqueFd owned_;
};

// Equal device and inode numbers.
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace ow::daemon::project_fs::backend::detail

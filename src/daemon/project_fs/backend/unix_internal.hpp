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
// Equal device and inode numbers.
bool same_file(const struct stat& a, const struct stat& b);

}  // namespace ow::daemon::project_fs::backend::detail

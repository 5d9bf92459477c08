// Small path and permission helpers of the private state files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/file_ops.hpp"

namespace ow::base {

// The same path with ".<n>" after its last component (the numbered files of log rotation).
std::filesystem::path numbered_sibling_path(const std::filesystem::path& path, std::uint64_t n);

// Sets the permission bits of an existing file or directory (0700 for private directories).
std::expected<void, FileError> set_directory_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace ow::base

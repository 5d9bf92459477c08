// The path rules the front end and the daemon share: the log and sessions directories and the
// canonical project path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "base/file_ops.hpp"
#include "core/ids/directories.hpp"

namespace ow::daemon::path_helpers {

// The given directory unchanged (even when relative), else <data root>/logs.
core::PathResult resolve_log_dir(const std::optional<std::filesystem::path>& dir);
// The given directory unchanged (even when relative), else <data root>/sessions.
core::PathResult resolve_sessions_dir(const std::optional<std::filesystem::path>& dir);
// Absolute, with every link and dot component resolved; the path must exist.
std::expected<std::filesystem::path, base::FileError> canonicalize_project_path(const std::filesystem::path& path);

}  // namespace ow::daemon::path_helpers

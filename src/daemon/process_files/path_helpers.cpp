#include "daemon/process_files/path_helpers.hpp"

#include <climits>
#include <cerrno>
#include <cstdlib>

namespace ow::daemon::path_helpers {

core::PathResult resolve_log_dir(const std::optional<std::filesystem::path>& dir) {
  if (dir) return *dir;
  return core::logs_dir();
}

core::PathResult resolve_sessions_dir(const std::optional<std::filesystem::path>& dir) {
  if (dir) return *dir;
  return core::sessions_dir();
}

std::expected<std::filesystem::path, base::FileError> canonicalize_project_path(const std::filesystem::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(base::FileError{"realpath", path, errno});
  return std::filesystem::path(resolved);
}

}  // namespace ow::daemon::path_helpers

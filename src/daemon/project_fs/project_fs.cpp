#include "daemon/project_fs/project_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::project_fs {

namespace fs = std::filesystem;
using core::ToolError;

std::expected<std::string, ToolError> resolve_cwd_relative_to_project(const fs::path& project_root,
                                                                      const fs::path& working_directory,
                                                                      std::string_view tool_path) {
  if (tool_path.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  fs::path joined = normalize_lexically_under(working_directory / fs::path(std::string(tool_path)));
  fs::path root = normalize_lexically_under(project_root);
  if (!backend::starts_with_components(joined, root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  fs::path rest = joined.lexically_relative(root);
  std::string text = base::utf8_lossy(rest.native());
  if (text.empty() || text == ".") return std::string(".");
  return text;
}

fs::path normalize_lexically_under(const fs::path& path) {
  std::vector<std::string> parts;
  const bool absolute = path.is_absolute();
  for (const fs::path& component : path.relative_path()) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(text);
  }
  fs::path out = absolute ? fs::path("/") : fs::path();
  for (const std::string& part : parts) out /= part;
  return out;
}

std::expected<fs::path, ToolError> normalize_relative_path(std::string_view relative) {
  if (relative.starts_with('/')) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  const core::CanonicalPath canonical(relative);
  // A ".." left over climbed above the base; nothing left names no entry.
  if (canonical.has_parent_components()) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  if (canonical.as_str() == ".") return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return fs::path(canonical.as_str());
}

std::expected<fs::path, ToolError> normalize_tool_path(std::string_view relative) {
  if (relative.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return normalize_relative_path(relative);
}

bool ancestor_has_entry(const fs::path& directory, std::string_view entry_name) {
  fs::path candidate = directory;
  while (true) {
    struct stat st {};
    fs::path probe = candidate / std::string(entry_name);
    if (::stat(probe.c_str(), &st) == 0) return true;
    // A relative path ends with the empty path (the entry looked up in the current directory).
    if (candidate.empty()) return false;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return false;
    candidate = std::move(parent);
  }
}

std::expected<base::UniqueFd, ToolError> open_existing_file(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_tool_path(relative);
  if (!normalized) return std::unexpected(normalized.error());
  auto parent = backend::open_parent_within_root(root, *normalized);
  if (!parent) return std::unexpected(parent.error());
  // Non-blocking so that a FIFO without a writer cannot stall the daemon.
  auto opened = backend::open_existing_with_fold(parent->parent.get(), parent->resolved_parent, parent->final_name,
                                                 base::utf8_lossy(normalized->native()),
                                                 backend::kReadExistingFlags | O_NONBLOCK);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->fd);
}

std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t limit) {
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, ToolError> read_to_string(const fs::path& root, std::string_view relative) {
  auto fd = open_existing_file(root, relative);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::FileNotFound{}});
  auto content = read_up_to(fd->get(), static_cast<std::size_t>(-1));
  if (!content) {
    if (content.error() == std::errc::permission_denied || content.error() == std::errc::operation_not_permitted) {
      return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    }
    return std::unexpected(ToolError{ToolError::FileNotFound{}});
  }
  if (!base::is_valid_utf8(*content)) return std::unexpected(ToolError{ToolError::FileNotFound{}});
  return std::move(*content);
}

std::expected<fs::path, ToolError> resolve_existing_path(const fs::path& root, std::string_view relative) {
  auto normalized = normalize_tool_path(relative);
  if (!normalized) return std::unexpected(normalized.error());
  return backend::resolve_beneath(root, *normalized);
}

}  // namespace ow::daemon::project_fs

#include "daemon/project_fs/project_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::project_fs {

namespace fs = std::filesystem;
using core::ToolError;

namespace {

constexpr mode_t kNewFileMode = 0666;

std::expected<fs::path, ToolError> normalize_relative(const fs::path& relative) {
  return normalize_relative_path(relative.native());
}

// The base joined with the relative parent and the name the backend actually opened.
fs::path written_path(const fs::path& base, const fs::path& relative, const std::string& name) {
  fs::path parent = relative.parent_path();
  return parent.empty() ? base / name : base / parent / name;
}

std::expected<fs::path, ToolError> write_within_root(const backend::RootPath& root, const fs::path& relative,
                                                     std::span<const std::uint8_t> content) {
  auto written = OW_TRY(backend::write_atomically_within_root(root, relative, content, kNewFileMode));
  return written_path(root.path, relative, written);
}

std::expected<void, ToolError> create_within_root(const backend::RootPath& root, const fs::path& relative,
                                                  std::span<const std::uint8_t> content) {
  auto created = OW_TRY(backend::create_exclusive_within_root(root, relative, kNewFileMode));
  OW_TRY(backend::write_whole_content(created.get(), content));
  return {};
}

// The relative path written, its last component the name actually opened.
std::expected<fs::path, ToolError> write_beneath_handle(int directory, const fs::path& relative,
                                                        std::span<const std::uint8_t> content, bool exclusive) {
  auto normalized = OW_TRY(normalize_relative(relative));
  auto opened = OW_TRY(backend::open_beneath_for_write(directory, normalized, exclusive));
  OW_TRY(backend::write_whole_content(opened.fd.get(), content));
  return written_path(fs::path(), normalized, opened.name);
}

// Both ends are normalised before anything is opened; the first failure is reported.
std::expected<void, ToolError> rename_between_parents(const fs::path& source_parent, const fs::path& source,
                                                      const fs::path& destination_parent, const fs::path& destination,
                                                      bool no_replace) {
  auto from = OW_TRY(normalize_relative(source));
  auto to = OW_TRY(normalize_relative(destination));
  const auto source_root = backend::RootPath::canonical(source_parent);
  const auto destination_root = backend::RootPath::canonical(destination_parent);
  if (no_replace) return backend::rename_no_replace_beneath(source_root, from, destination_root, to);
  return backend::rename_beneath(source_root, from, destination_root, to);
}

}  // namespace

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
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::open_existing_file_beneath(root, normalized);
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
  auto fd = OW_TRY(open_existing_file(root, relative));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::FileNotFound{}});
  auto content = read_up_to(fd.get(), static_cast<std::size_t>(-1));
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
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::resolve_beneath(root, normalized);
}

std::expected<fs::path, ToolError> write_file(const fs::path& root, std::string_view relative,
                                              std::span<const std::uint8_t> content) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return write_within_root(root, normalized, content);
}

std::expected<void, ToolError> create_file(const fs::path& root, std::string_view relative,
                                           std::span<const std::uint8_t> content) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return create_within_root(root, normalized, content);
}

std::expected<void, ToolError> create_new_file(const fs::path& root, std::string_view relative,
                                               std::span<const std::uint8_t> content, bool refuse_non_empty) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::create_new_file_beneath(root, normalized, content, refuse_non_empty);
}

std::expected<void, ToolError> remove_file(const fs::path& root, std::string_view relative) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::unlink_beneath(root, normalized);
}

std::expected<fs::path, ToolError> resolve_writable_path(const fs::path& root, std::string_view relative) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::resolve_writable_beneath(root, normalized);
}

std::expected<void, ToolError> remove_entry_no_follow_checked(const fs::path& root, std::string_view relative,
                                                              const backend::RemovalCheck& check) {
  auto normalized = OW_TRY(normalize_tool_path(relative));
  return backend::remove_entry_no_follow_beneath(root, normalized, check);
}

std::expected<fs::path, ToolError> write_file_from_parent(const fs::path& parent, const fs::path& relative,
                                                          std::span<const std::uint8_t> content) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return write_within_root(backend::RootPath::canonical(parent), normalized, content);
}

std::expected<void, ToolError> create_file_from_parent(const fs::path& parent, const fs::path& relative,
                                                       std::span<const std::uint8_t> content) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return create_within_root(backend::RootPath::canonical(parent), normalized, content);
}

std::expected<void, ToolError> remove_file_from_parent(const fs::path& parent, const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::unlink_beneath(backend::RootPath::canonical(parent), normalized);
}

std::expected<base::UniqueFd, ToolError> open_existing_regular_file_from_parent(const fs::path& parent,
                                                                                const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::open_existing_regular_file_beneath(backend::RootPath::canonical(parent), normalized);
}

std::expected<void, ToolError> remove_entry_no_follow_from_parent_checked(const fs::path& parent,
                                                                          const fs::path& relative,
                                                                          const backend::RemovalCheck& check) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::remove_entry_no_follow_beneath(backend::RootPath::canonical(parent), normalized, check);
}

std::expected<fs::path, ToolError> resolve_existing_relative_path(const fs::path& root, const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::resolve_beneath(root, normalized);
}

std::expected<void, ToolError> rename_file_from_parents(const fs::path& source_parent, const fs::path& source,
                                                        const fs::path& destination_parent,
                                                        const fs::path& destination) {
  return rename_between_parents(source_parent, source, destination_parent, destination, false);
}

std::expected<void, ToolError> rename_file_no_replace_from_parents(const fs::path& source_parent,
                                                                   const fs::path& source,
                                                                   const fs::path& destination_parent,
                                                                   const fs::path& destination) {
  return rename_between_parents(source_parent, source, destination_parent, destination, true);
}

std::expected<fs::path, ToolError> write_file_at(int directory, const fs::path& relative,
                                                 std::span<const std::uint8_t> content) {
  return write_beneath_handle(directory, relative, content, false);
}

std::expected<void, ToolError> create_file_new_at(int directory, const fs::path& relative,
                                                  std::span<const std::uint8_t> content) {
  OW_TRY(write_beneath_handle(directory, relative, content, true));
  return {};
}

std::expected<base::UniqueFd, ToolError> open_existing_regular_file_at(int directory, const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::open_existing_regular_file_in_dir(directory, normalized);
}

std::expected<void, ToolError> remove_file_at(int directory, const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::unlink_in_dir(directory, normalized);
}

std::expected<void, ToolError> rename_file_at(int directory, const fs::path& source, const fs::path& destination,
                                              bool strict) {
  auto from = OW_TRY(normalize_relative(source));
  auto to = OW_TRY(normalize_relative(destination));
  return backend::rename_in_dir(directory, from, to, strict);
}

std::expected<void, ToolError> check_no_symlink_at(int directory, const fs::path& relative) {
  auto normalized = OW_TRY(normalize_relative(relative));
  return backend::check_no_symlink_in_dir(directory, normalized);
}

}  // namespace ow::daemon::project_fs

#include "daemon/tools/hashline_file_access.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ToolError;

ToolError read_error(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return ToolError{ToolError::PermissionDenied{}};
  }
  return ToolError{ToolError::FileNotFound{}};
}

// Sized from the length up front, so a large file is read without regrowing the buffer; the
// file may still grow meanwhile.
std::expected<std::string, ToolError> read_all(core::ToolFile& file) {
  const auto read_into = [&](std::span<std::uint8_t> buffer) -> std::expected<std::size_t, ToolError> {
    for (;;) {
      auto n = file.read_some(buffer);
      if (n) return *n;
      if (n.error() != std::errc::interrupted) return std::unexpected(read_error(n.error()));
    }
  };
  std::string out;
  std::optional<ToolError> failure;
  if (auto length = file.len(); length && *length > 0) {
    // Filled in place: no zeroing of a buffer the read overwrites anyway.
    out.resize_and_overwrite(static_cast<std::size_t>(*length), [&](char* data, std::size_t size) {
      std::size_t filled = 0;
      while (filled < size) {
        auto n = read_into(std::span(reinterpret_cast<std::uint8_t*>(data) + filled, size - filled));
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        filled += *n;
      }
      return filled;
    });
  }
  if (failure) return std::unexpected(*failure);
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    auto n = OW_TRY(read_into(chunk));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
}

}  // namespace

std::expected<fs::path, ToolError> resolve_project_path(const fs::path& project_root, std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  std::error_code error;
  const fs::path root = fs::canonical(project_root, error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  auto relative = OW_TRY(project_fs::normalize_relative_path(path));
  fs::path built = root;
  for (const fs::path& component : relative) {
    built /= component;
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) {
      if (errno == EACCES || errno == EPERM) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
      return std::unexpected(ToolError{ToolError::FileNotFound{}});
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    built = fs::canonical(built, error);
    if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    if (!project_fs::backend::starts_with_components(built, root)) {
      return std::unexpected(ToolError{ToolError::PathTraversal{}});
    }
  }
  return built;
}

std::expected<std::string, ToolError> read_file_bytes(const fs::path& project_root,
                                                      const std::shared_ptr<core::FileAccess>& file_access,
                                                      std::string_view path, bool for_update) {
  std::unique_ptr<core::ToolFile> file;
  if (file_access) {
    auto opened = OW_TRY(for_update ? file_access->open_existing_file_for_update(std::string(path))
                             : file_access->open_existing_file(std::string(path)));
    file = std::move(opened);
  } else {
    OW_TRY(resolve_project_path(project_root, path));
    // Opened beneath the root again, without following links, in case the tree changed since.
    auto fd = OW_TRY(project_fs::open_existing_file(project_root, path));
    file = core::ProjectFile::boxed(std::move(fd));
  }
  return read_all(*file);
}

std::expected<std::optional<fs::path>, ToolError> write_file_bytes(const fs::path& project_root,
                                                                  const std::shared_ptr<core::FileAccess>& file_access,
                                                                  std::string_view path, std::string_view bytes) {
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (file_access) {
    auto written = OW_TRY(file_access->write_file_reporting_target(std::string(path), content));
    return std::optional(std::move(written));
  }
  OW_TRY(resolve_project_path(project_root, path));
  auto written = project_fs::write_file(project_root, path, content);
  if (!written) return std::unexpected(ToolError{ToolError::EditFailed{}});
  return std::optional(std::move(*written));
}

core::ToolOutput file_access_error_output(std::string_view prefix, std::string_view tool_name,
                                          const ToolError& error) {
  if (std::holds_alternative<ToolError::PermissionDenied>(error.v)) {
    return core::ToolOutput::error(
        "permission denied by the operating system. If the user intends this access, they may need to adjust file "
        "permissions.");
  }
  if (const auto* outside = std::get_if<ToolError::PathOutsideSessionScope>(&error.v)) {
    if (tool_name == "file_edit_hashline") return core::tool_error_for_tool(tool_name, error);
    return core::ToolOutput::error(fmt::format(
        "path is outside this session's allowed paths: {}. This session is anchored at {}; file access is confined "
        "to the project root and paths the user has granted. To work in another directory (for example a "
        "worktree), call {} with that directory so the user can approve access, or ask the user to grant access to "
        "the path.",
        outside->path, outside->project_root, core::tool_display_name(prefix, "pushd")));
  }
  if (std::holds_alternative<ToolError::InvalidInput>(error.v)) {
    return core::invalid_tool_input_output(prefix, tool_name, "`path` must be a non-empty project-relative file path");
  }
  return core::tool_error(error);
}

}  // namespace ow::daemon::tools

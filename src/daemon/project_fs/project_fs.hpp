// Project file access: the gate through which the daemon reads files that prompts, templates
// and definitions name. A path is first made relative to a base by lexical rules alone, then
// followed on disk beneath the base without leaving it (see backend/unix.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"

namespace ow::daemon::project_fs {

// "." for the root itself; PathTraversal when the joined path leaves the project root.
std::expected<std::string, core::ToolError> resolve_cwd_relative_to_project(
    const std::filesystem::path& project_root, const std::filesystem::path& working_directory,
    std::string_view tool_path);

// "/a/b/../../../c" gives "/c"; never touches the file system.
std::filesystem::path normalize_lexically_under(const std::filesystem::path& path);

// Normal components only, at least one: absolute paths and empty results are InvalidInput,
// a ".." above the base is PathTraversal.
std::expected<std::filesystem::path, core::ToolError> normalize_relative_path(std::string_view relative);
std::expected<std::filesystem::path, core::ToolError> normalize_tool_path(std::string_view relative);

// Whether the directory or one of its lexical ancestors holds an entry of that name
// (following links; an unreadable status counts as absent).
bool ancestor_has_entry(const std::filesystem::path& directory, std::string_view entry_name);

// Read handle of an existing entry beneath `root`, opened without following links and without
// blocking on a FIFO.
std::expected<base::UniqueFd, core::ToolError> open_existing_file(const std::filesystem::path& root,
                                                                   std::string_view relative);

// Whole content of an existing regular file beneath `root` as UTF-8 text. Anything that is not
// a regular file, content that is not UTF-8 and read failures are FileNotFound (permission
// failures PermissionDenied).
std::expected<std::string, core::ToolError> read_to_string(const std::filesystem::path& root,
                                                           std::string_view relative);

// Canonical absolute path of an existing entry beneath `root`.
std::expected<std::filesystem::path, core::ToolError> resolve_existing_path(const std::filesystem::path& root,
                                                                            std::string_view relative);

// Reads at most `limit` bytes from the current position; EINTR is retried.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t limit);

}  // namespace ow::daemon::project_fs

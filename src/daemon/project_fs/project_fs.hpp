// Project file access: the gate through which the daemon reads, writes, creates, removes,
// renames and resolves the files that tools, prompts and templates name. A path is first made
// relative to a base by lexical rules alone, then followed on disk beneath the base without
// leaving it (see backend/unix.hpp). PathTraversal always means "the path leaves its base":
// the session file access then tries the session's other allowed roots.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"
#include "daemon/project_fs/backend/unix.hpp"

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

// Read handle of an existing entry (of any type) beneath `root`, opened without following a
// final link and without blocking on a FIFO.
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

// ---- Beneath a root path, the relative path as text ----
// New files get 0666 less the umask, missing directories 0777 less the umask.

// The path written: the root joined with the relative parent and the name actually written,
// which after fold matching may differ from the one asked for. The file is replaced atomically
// (readers see the old or the new content, never part of it) and keeps its permission bits.
std::expected<std::filesystem::path, core::ToolError> write_file(const std::filesystem::path& root,
                                                                 std::string_view relative,
                                                                 std::span<const std::uint8_t> content);
// An existing name is DestinationExists.
std::expected<void, core::ToolError> create_file(const std::filesystem::path& root, std::string_view relative,
                                                 std::span<const std::uint8_t> content);
// As create_file; with `refuse_non_empty` an existing parent directory must be empty.
std::expected<void, core::ToolError> create_new_file(const std::filesystem::path& root, std::string_view relative,
                                                     std::span<const std::uint8_t> content, bool refuse_non_empty);
std::expected<void, core::ToolError> remove_file(const std::filesystem::path& root, std::string_view relative);
// The path a write would create: existing parts canonical (links inside the root followed),
// missing parts appended as written.
std::expected<std::filesystem::path, core::ToolError> resolve_writable_path(const std::filesystem::path& root,
                                                                            std::string_view relative);
// Calls `check` with the removal candidate just before the entry itself is unlinked.
std::expected<void, core::ToolError> remove_entry_no_follow_checked(const std::filesystem::path& root,
                                                                    std::string_view relative,
                                                                    const backend::RemovalCheck& check);

// ---- Beneath a canonical parent directory (allowed roots other than the project) ----
// `parent` must be canonical, as the caller resolved and judged it: when canonicalising it
// again gives another text (a component was swapped for a link meanwhile), PathTraversal.

std::expected<std::filesystem::path, core::ToolError> write_file_from_parent(const std::filesystem::path& parent,
                                                                             const std::filesystem::path& relative,
                                                                             std::span<const std::uint8_t> content);
std::expected<void, core::ToolError> create_file_from_parent(const std::filesystem::path& parent,
                                                             const std::filesystem::path& relative,
                                                             std::span<const std::uint8_t> content);
std::expected<void, core::ToolError> remove_file_from_parent(const std::filesystem::path& parent,
                                                             const std::filesystem::path& relative);
std::expected<base::UniqueFd, core::ToolError> open_existing_regular_file_from_parent(
    const std::filesystem::path& parent, const std::filesystem::path& relative);
std::expected<void, core::ToolError> remove_entry_no_follow_from_parent_checked(
    const std::filesystem::path& parent, const std::filesystem::path& relative, const backend::RemovalCheck& check);
// Works on paths alone (nothing is opened), so any root will do.
std::expected<std::filesystem::path, core::ToolError> resolve_existing_relative_path(
    const std::filesystem::path& root, const std::filesystem::path& relative);
// Neither replaces an existing destination (DestinationExists); on a file system without hard
// links the no-replace form refuses while the other renames after probing the destination.
std::expected<void, core::ToolError> rename_file_from_parents(const std::filesystem::path& source_parent,
                                                              const std::filesystem::path& source,
                                                              const std::filesystem::path& destination_parent,
                                                              const std::filesystem::path& destination);
std::expected<void, core::ToolError> rename_file_no_replace_from_parents(
    const std::filesystem::path& source_parent, const std::filesystem::path& source,
    const std::filesystem::path& destination_parent, const std::filesystem::path& destination);

// ---- Beneath an open directory handle (the scratch space); no link is ever followed ----

// The relative path written, its last component replaced by the name actually written. New
// files get 0600.
std::expected<std::filesystem::path, core::ToolError> write_file_at(int directory,
                                                                    const std::filesystem::path& relative,
                                                                    std::span<const std::uint8_t> content);
std::expected<void, core::ToolError> create_file_new_at(int directory, const std::filesystem::path& relative,
                                                        std::span<const std::uint8_t> content);
std::expected<base::UniqueFd, core::ToolError> open_existing_regular_file_at(int directory,
                                                                             const std::filesystem::path& relative);
std::expected<void, core::ToolError> remove_file_at(int directory, const std::filesystem::path& relative);
std::expected<void, core::ToolError> rename_file_at(int directory, const std::filesystem::path& source,
                                                    const std::filesystem::path& destination, bool strict);
std::expected<void, core::ToolError> check_no_symlink_at(int directory, const std::filesystem::path& relative);

// Reads at most `limit` bytes from the current position; EINTR is retried.
std::expected<std::string, std::error_code> read_up_to(int fd, std::size_t limit);

}  // namespace ow::daemon::project_fs

// How a path outside the project is resolved before it is judged against the grants: links are
// followed (the grant is judged at the target), a missing final name may be found by fold
// matching, and the answer is the canonical name the operation will use. The operation itself
// then runs beneath that canonical parent, which the project file layer checks again.
#pragma once

#include <expected>
#include <filesystem>

#include "core/error/tool_error.hpp"

namespace ow::daemon::allowed_paths {

// The working directory joined with the relative path, normalised by its components alone.
std::filesystem::path join_normalized(const std::filesystem::path& working_directory,
                                      const std::filesystem::path& relative);

// A failed stat or lookup's errno as a tool error: EACCES and EPERM PermissionDenied, the rest
// FileNotFound.
core::ToolError denied_or_not_found(int code);

// Canonical path of an existing entry; a missing final name may be one entry that folds to the
// same key (never a link). A miss lists up to three nearest names.
std::expected<std::filesystem::path, core::ToolError> resolve_existing_entry(const std::filesystem::path& path);
// The metadata, links followed, describes a regular file.
std::expected<void, core::ToolError> require_regular_file(const std::filesystem::path& path);
std::expected<std::filesystem::path, core::ToolError> resolve_existing_regular(const std::filesystem::path& path);
// A regular file or a directory; a socket, FIFO or device is InvalidInput.
std::expected<std::filesystem::path, core::ToolError> resolve_existing_file_or_dir(const std::filesystem::path& path);
// The path itself must not be a link (PathTraversal): the source of a rename moves, not its target.
std::expected<std::filesystem::path, core::ToolError> resolve_rename_source(const std::filesystem::path& path);

// Where a write lands: `base` is the deepest existing directory on the way (canonical) and
// `relative` the rest, normally just the final name.
struct WritableTarget {
  std::filesystem::path target;
  std::filesystem::path base;
  std::filesystem::path relative;
};

// An absolute target: intermediate links are followed, a final link is PathTraversal, an
// existing directory InvalidInput; a missing final name may be one fold-equal entry.
std::expected<WritableTarget, core::ToolError> resolve_writable_target(const std::filesystem::path& path);

struct ParentAndName {
  std::filesystem::path parent;
  std::filesystem::path name;
};
std::expected<ParentAndName, core::ToolError> split_parent_name(const std::filesystem::path& path);

}  // namespace ow::daemon::allowed_paths

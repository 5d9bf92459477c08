// The POSIX backend of project file access: a relative path is followed beneath a base one
// component at a time, each step an openat with O_NOFOLLOW from the previous directory handle,
// so neither ".." nor a symbolic link leads outside the base. Intermediate links are followed
// only to targets inside the canonical root, and then re-opened from the root handle.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"

namespace ow::daemon::project_fs::backend {

// Directory steps: O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC.
inline constexpr int kDirectoryStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Reading an existing entry: blocking, read-only, never through a final link.
inline constexpr int kReadExistingFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// EXDEV: Unavailable; ENOTDIR, ELOOP: PathTraversal; ENOENT: FileNotFound; EINVAL:
// InvalidInput; anything else: PermissionDenied.
core::ToolError tool_error_from_io(const std::error_code& error);

std::expected<base::UniqueFd, std::error_code> open_entry(int directory, std::string_view name, int flags,
                                                          mode_t mode);
std::expected<base::UniqueFd, std::error_code> open_dir_entry(int directory, std::string_view name);
std::expected<struct stat, std::error_code> stat_entry_no_follow(int directory, std::string_view name);
std::expected<void, core::ToolError> require_regular_file(int fd);

// Opens `target` (canonical, below `ancestor_path`) component by component from `ancestor`.
std::expected<base::UniqueFd, core::ToolError> open_canonical_dir_beneath(int ancestor,
                                                                          const std::filesystem::path& ancestor_path,
                                                                          const std::filesystem::path& target);

struct ParentWithinRoot {
  base::UniqueFd parent;
  std::string final_name;
  std::filesystem::path resolved_parent;   // canonical
};

// The descent of the root-path family, without creating anything: the relative path must be
// made of normal components only.
std::expected<ParentWithinRoot, core::ToolError> open_parent_within_root(const std::filesystem::path& root,
                                                                         const std::filesystem::path& relative);

struct OpenedEntry {
  base::UniqueFd fd;
  std::string name;   // the name opened, after fold matching
};

// Opens `name` in `parent`; when it does not exist, the one entry that folds to the same key.
std::expected<OpenedEntry, core::ToolError> open_existing_with_fold(int parent,
                                                                    const std::filesystem::path& resolved_parent,
                                                                    std::string_view name, std::string_view display,
                                                                    int flags);

// Canonical absolute path of an existing entry beneath the root: existing links are followed
// only to targets inside the root; a missing last name may be found by fold matching.
std::expected<std::filesystem::path, core::ToolError> resolve_beneath(const std::filesystem::path& root,
                                                                      const std::filesystem::path& relative);

// True when `path` begins with `prefix`, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace ow::daemon::project_fs::backend

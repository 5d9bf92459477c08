// The POSIX backend of project file access: a relative path is followed beneath a base one
// component at a time, each step an openat with O_NOFOLLOW from the previous directory handle,
// so neither ".." nor a symbolic link leads outside the base. Intermediate links are followed
// only to targets inside the canonical root, and then re-opened from the root handle.
// Two families: the root-path family takes the base as a path (the project root or another
// allowed root), the directory-handle family an open handle and never follows a link.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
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
// Reading or probing an existing regular file: a FIFO without a writer cannot stall the open.
inline constexpr int kProbeFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// EXDEV: Unavailable; ENOTDIR, ELOOP: PathTraversal; ENOENT: FileNotFound; EINVAL:
// InvalidInput; anything else: PermissionDenied.
core::ToolError tool_error_from_io(const std::error_code& error);
// The same, except ENXIO (a FIFO without a reader, opened for writing without blocking):
// InvalidInput.
core::ToolError tool_error_from_write_open(const std::error_code& error);

std::expected<base::UniqueFd, std::error_code> open_entry(int directory, std::string_view name, int flags,
                                                          mode_t mode);
std::expected<base::UniqueFd, std::error_code> open_dir_entry(int directory, std::string_view name);
// mkdirat with 0777 (less the umask); an entry made meanwhile by someone else counts as made.
std::expected<void, core::ToolError> make_dir_entry(int directory, std::string_view name);
std::expected<struct stat, std::error_code> stat_entry_no_follow(int directory, std::string_view name);
std::expected<void, core::ToolError> require_regular_file(int fd);

// True when `path` begins with `prefix`, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Opens `relative` below `directory` one normal component at a time, never following a link;
// an empty path yields a duplicate of `directory`. Plain I/O errors: callers apply their policy.
std::expected<base::UniqueFd, std::error_code> open_dir_beneath(int directory, const std::filesystem::path& relative);

// Opens `target` (canonical, below `ancestor_path`) component by component from `ancestor`.
std::expected<base::UniqueFd, core::ToolError> open_canonical_dir_beneath(int ancestor,
                                                                          const std::filesystem::path& ancestor_path,
                                                                          const std::filesystem::path& target);

// The base directory of a root-path operation. As held, it is canonicalised before it is
// opened. A canonical root is one the caller already resolved and judged: canonicalising it
// again must give the same text, else PathTraversal, so a component swapped for a link since
// the caller's judgement cannot send the operation elsewhere.
struct RootPath {
  RootPath(const std::filesystem::path& held) : path(held) {}   // NOLINT: a plain path is a root as held
  static RootPath canonical(std::filesystem::path resolved);
  std::filesystem::path path;
  bool must_be_canonical = false;
};

struct ParentWithinRoot {
  base::UniqueFd parent;
  std::string final_name;
  std::filesystem::path resolved_parent;   // canonical
};

struct RootDescent {
  base::UniqueFd root;
  base::UniqueFd parent;
  std::string final_name;
  std::filesystem::path canonical_root;
  std::filesystem::path resolved_parent;   // canonical
};

enum class MissingDirectories { refuse, create };

// The descent of the root-path family: the relative path must be made of normal components
// only; the final name is returned unopened. This form keeps the root handle.
std::expected<RootDescent, core::ToolError> open_parent_within_root_keeping_root(
    const RootPath& root, const std::filesystem::path& relative, MissingDirectories missing);
std::expected<ParentWithinRoot, core::ToolError> open_parent_within_root(
    const RootPath& root, const std::filesystem::path& relative,
    MissingDirectories missing = MissingDirectories::refuse);

struct ParentInDir {
  base::UniqueFd parent;
  std::string final_name;
};

// The strict descent of the directory-handle family: a link or a non-directory in a directory
// position is PathTraversal, so is "..".
std::expected<ParentInDir, core::ToolError> open_parent_in_dir(int directory, const std::filesystem::path& relative,
                                                               MissingDirectories missing);

// Succeeds when no existing component of `relative` below `directory` is a symbolic link; the
// walk ends at the first missing component.
std::expected<void, core::ToolError> check_no_symlink_in_dir(int directory, const std::filesystem::path& relative);

struct OpenedEntry {
  base::UniqueFd fd;
  std::string name;   // the name opened, after fold matching
};

// Opens `name` in `parent`; when it does not exist, the one entry that folds to the same key.
std::expected<OpenedEntry, core::ToolError> open_existing_with_fold(int parent,
                                                                    const std::filesystem::path& resolved_parent,
                                                                    std::string_view name, std::string_view display,
                                                                    int flags);
// The same for the directory-handle family, read-only without blocking.
std::expected<OpenedEntry, core::ToolError> open_existing_with_fold_in_dir(int parent, std::string_view name,
                                                                           std::string_view display);

// ---- File operations of the root-path family ----

// Writes every byte; a short or failed write is PermissionDenied (the partly written file stays).
std::expected<void, core::ToolError> write_whole_content(int fd, std::span<const std::uint8_t> content);

// Replaces the file atomically (a temporary sibling written, flushed and renamed over it) and
// answers the name written (a missing name may be matched to an existing entry by folding).
// Missing directories are created. An existing entry must be a regular file the user may
// write (a final link is PathTraversal, a FIFO or device InvalidInput) and keeps its permission
// bits; a new file gets `mode` less the umask.
std::expected<std::string, core::ToolError> write_atomically_within_root(const RootPath& root,
                                                                         const std::filesystem::path& relative,
                                                                         std::span<const std::uint8_t> content,
                                                                         mode_t mode);
// An existing name is DestinationExists with the root joined with the relative path.
std::expected<base::UniqueFd, core::ToolError> create_exclusive_within_root(const RootPath& root,
                                                                            const std::filesystem::path& relative,
                                                                            mode_t mode);
// Creates the file exclusively (mode 0666 less the umask) and writes it; with
// `refuse_non_empty`, an existing parent directory holding anything is Unavailable.
std::expected<void, core::ToolError> create_new_file_beneath(const RootPath& root,
                                                             const std::filesystem::path& relative,
                                                             std::span<const std::uint8_t> content,
                                                             bool refuse_non_empty);
std::expected<base::UniqueFd, core::ToolError> open_existing_file_beneath(const RootPath& root,
                                                                          const std::filesystem::path& relative);
std::expected<base::UniqueFd, core::ToolError> open_existing_regular_file_beneath(
    const RootPath& root, const std::filesystem::path& relative);
std::expected<void, core::ToolError> unlink_beneath(const RootPath& root, const std::filesystem::path& relative);

// What a removal shows its caller's check before it unlinks; the handles live as long as the
// call of the check.
struct RemovalCandidate {
  int root_handle = -1;
  std::filesystem::path root_path;       // canonical
  int parent_handle = -1;
  std::filesystem::path parent_path;     // resolved
  std::filesystem::path relative_dir;    // the parent relative to the root
  std::string entry_name;                // after fold matching
};
using RemovalCheck = std::function<std::expected<void, core::ToolError>(const RemovalCandidate&)>;

// Removes the entry itself (a symbolic link, never its target); a directory is InvalidInput.
std::expected<void, core::ToolError> remove_entry_no_follow_beneath(const RootPath& root,
                                                                    const std::filesystem::path& relative,
                                                                    const RemovalCheck& check);

// Never replace an existing destination (DestinationExists). Without hard links, the strict
// form refuses and the other renames after probing the destination.
std::expected<void, core::ToolError> rename_beneath(const RootPath& source_root,
                                                    const std::filesystem::path& source,
                                                    const RootPath& destination_root,
                                                    const std::filesystem::path& destination);
std::expected<void, core::ToolError> rename_no_replace_beneath(const RootPath& source_root,
                                                               const std::filesystem::path& source,
                                                               const RootPath& destination_root,
                                                               const std::filesystem::path& destination);

// Canonical absolute path of an existing entry beneath the root: existing links are followed
// only to targets inside the root; a missing last name may be found by fold matching.
std::expected<std::filesystem::path, core::ToolError> resolve_beneath(const std::filesystem::path& root,
                                                                      const std::filesystem::path& relative);
// The same, but missing components are appended lexically: the path a write would create.
std::expected<std::filesystem::path, core::ToolError> resolve_writable_beneath(const std::filesystem::path& root,
                                                                               const std::filesystem::path& relative);

// ---- File operations of the directory-handle family ----

// Exclusive: a new file (mode 0600) or DestinationExists. Otherwise an existing regular file
// (possibly fold-matched), or a new one with mode 0600, truncated after the type check.
std::expected<OpenedEntry, core::ToolError> open_beneath_for_write(int directory,
                                                                   const std::filesystem::path& relative,
                                                                   bool exclusive);
std::expected<base::UniqueFd, core::ToolError> open_existing_regular_file_in_dir(
    int directory, const std::filesystem::path& relative);
std::expected<void, core::ToolError> unlink_in_dir(int directory, const std::filesystem::path& relative);
std::expected<void, core::ToolError> rename_in_dir(int directory, const std::filesystem::path& source,
                                                   const std::filesystem::path& destination, bool strict);

}  // namespace ow::daemon::project_fs::backend

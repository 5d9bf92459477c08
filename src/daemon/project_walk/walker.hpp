// The one directory walker of the program: honours ignore files (.gitignore at every level,
// .ignore, the repository's info/exclude, the global git excludes file, ignore files of parent
// directories and custom names), skips hidden entries, follows links on request without ever
// looping, prunes through an entry filter before descent, and spreads over several threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ow::daemon::project_walk {

enum class EntryKind { file, directory, symlink, other };

struct WalkEntry {
  std::string path;  // the root joined with the entry's components (a plain string: cheap to build)
  std::size_t depth = 0;       // 0 for the root
  EntryKind kind = EntryKind::other;  // of the link's target when links are followed
  bool is_symlink = false;     // the entry itself is a link
  bool via_link = false;       // the path passes through a followed link
  std::optional<timespec> mtime;  // when the walker already read the metadata
};

struct WalkError {
  std::filesystem::path path;
  std::error_code error;
  std::size_t depth = 0;
};

using WalkItem = std::expected<WalkEntry, WalkError>;

struct WalkOptions {
  std::size_t threads = 1;
  bool follow_links = false;
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  bool include_hidden = false;
  // One switch for every ignore source.
  bool respect_ignore_files = true;
  // Git's ignore files also outside a repository (otherwise only .ignore and the custom names).
  bool git_ignore_outside_repo = false;
  std::vector<std::string> custom_ignore_names;
  // Asked for every entry but the root after the hidden and ignore checks: false drops the
  // entry and, for a directory, its subtree.
  std::function<bool(const WalkEntry&)> filter;
};

enum class WalkAction { proceed, skip, quit };

// Called for every entry (the root first) and every error; with several threads, concurrently.
// `skip` on a directory keeps the walker out of it; `quit` ends the walk on every thread.
// With one thread the walk is depth-first, children in byte order of their names.
using WalkVisitor = std::function<WalkAction(const WalkItem&)>;

void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit);

// The operating system refused the access (EACCES or EPERM).
bool is_permission_denied(const std::error_code& error);
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path);

// The global git excludes file: core.excludesFile from $XDG_CONFIG_HOME/git/config and
// ~/.gitconfig (the latter wins), else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::optional<std::filesystem::path> global_git_excludes_file();

}  // namespace ow::daemon::project_walk

// What the model is told about the repository it works in: the status snapshot of a directory
// (root, head, default base, working tree and a bounded list of changed files), the fingerprint
// of a Git directory's HEAD, index and references that shows when they changed, and the
// reminder text rendered from a snapshot.
//
// The probes block (child processes, file-system metadata): call them on the blocking pool.
// Rendering is pure. None of them fails: what a command cannot tell is absent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_values.hpp"
#include "daemon/source_control/source_control.hpp"

namespace ow::core {
class SystemReminderReason;
}

namespace ow::daemon::source_control {

enum class WorkingTreeState { Clean, Dirty, Unavailable };

// What `head` names.
enum class HeadKind { Branch, Detached, Unborn, WorkingCopy, ActiveBookmark, CurrentCommit };

struct RepositoryStatusSnapshot {
  // As the system reports it; the probed directory when Jujutsu or Sapling gives none.
  std::filesystem::path root;
  std::vector<ChangedFile> changed_files;   // at most 100, sorted by path, then status
  std::optional<std::string> head;
  std::optional<std::string> default_base;   // the default branch (Git) or bookmark (Sapling)
  std::size_t omitted_count = 0;            // found but not listed
  SourceControlKind kind = SourceControlKind::git;
  WorkingTreeState working_tree = WorkingTreeState::Clean;
  HeadKind head_kind = HeadKind::Branch;
  friend bool operator==(const RepositoryStatusSnapshot&, const RepositoryStatusSnapshot&) = default;
};

// The flow follows the markers (".jj", then ".sl" or ".git/sl", else Git) without falling
// through. Absent only for Git outside any work tree; Jujutsu and Sapling always give one.
std::optional<RepositoryStatusSnapshot> repository_status_snapshot(const std::filesystem::path& directory);

struct CappedChangedFiles {
  std::vector<ChangedFile> kept;
  std::size_t omitted_count = 0;
  friend bool operator==(const CappedChangedFiles&, const CappedChangedFiles&) = default;
};

// Keeps the first 100 entries in the order found, never one whose path is over 200 bytes (those
// are counted as omitted), then sorts them stably by path and status, bytewise.
CappedChangedFiles cap_changed_files(std::vector<ChangedFile> entries);

// One line of `jj status` or `sl status` ("M src/a.c"): the first character is the status, the
// text after the second the path, both trimmed and non-empty.
std::optional<ChangedFile> parse_short_status_line(std::string_view line);
std::vector<ChangedFile> parse_short_status(std::string_view output);

struct GitMetadataFingerprint {
  core::GitDirectoryV1 git_dir;
  // Sorted lines "{name}:exists:{size}:{mtime ns}" or "{name}:missing" for HEAD, index,
  // packed-refs and the first 128 files under refs, joined by LF.
  std::string fingerprint;
  friend bool operator==(const GitMetadataFingerprint&, const GitMetadataFingerprint&) = default;
};

// Reads file metadata only, never contents, and runs one git command (the Git directory).
std::optional<GitMetadataFingerprint> git_metadata_fingerprint(const std::filesystem::path& directory);

// The phrase the reminder's "captured" line gives for a reason; "unknown" for reasons without one.
std::string_view reason_phrase(const core::SystemReminderReason& reason);

// The body of the repository-status reminder; the root is shown relative to `working_directory`
// when it lies inside it.
std::string render_repository_status_reminder(const RepositoryStatusSnapshot& snapshot,
                                              const core::SystemReminderReason& reason,
                                              const std::filesystem::path& working_directory);

}  // namespace ow::daemon::source_control

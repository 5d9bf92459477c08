// The grants that let a session touch files outside its project: `AllowedPaths`, the
// session-wide set (it always holds the project root), and `AllowedPathGrantSet`, the grants one
// tool call needs and the developer is asked to approve. Each granted location keeps an anchor,
// an open handle of its directory, so that a removal can prove later that the directory it
// changes is still the one that was granted, whatever links were put into its path meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_ops.hpp"
#include "core/error/tool_error.hpp"
#include "daemon/project_fs/backend/unix.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::allowed_paths {

enum class AllowedPathKind : std::uint8_t {
  File = 0,        // exactly this path
  Directory = 1,   // this path and everything below it
};

enum class AllowedPathAccess : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

struct AllowedPathEntry {
  AllowedPathKind kind = AllowedPathKind::File;
  AllowedPathAccess access = AllowedPathAccess::Read;
  std::filesystem::path path;   // canonical, absolute

  // The access is compatible (read-write allows all three) and the entry covers the path,
  // component by component (a directory /a/b covers /a/b/c, not /a/bc).
  bool allows(AllowedPathAccess wanted, const std::filesystem::path& target) const;
  friend bool operator==(const AllowedPathEntry&, const AllowedPathEntry&) = default;
};

// The directory of a grant as it was when the grant was made: a file entry's parent, a
// directory entry itself. The handle is opened O_CLOEXEC, so no child process inherits it.
struct Anchor {
  std::shared_ptr<const base::UniqueFd> handle;
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens the anchor below "/" one component at a time without following links; nothing when
// any step fails (the entry is then kept without an anchor).
std::optional<Anchor> open_anchor(const AllowedPathEntry& entry);

class AllowedPaths;
class AllowedPathGrantSet;

// The body both sets share: entries in insertion order and at most one anchor per entry path.
class GrantEntries {
 public:
  // Read or write: any entry allows it. Read-write: one entry allows read and one (the same
  // or another) allows write.
  bool allows(AllowedPathAccess access, const std::filesystem::path& path) const;
  // Skipped when an entry already allows it; widens an entry of the same kind and path;
  // otherwise appended, and a directory absorbs the entries below it whose access it subsumes.
  void add(AllowedPathEntry entry);
  // The same with an anchor the caller opened beforehand, outside any lock.
  void add(AllowedPathEntry entry, std::optional<Anchor> opened);

  const std::vector<AllowedPathEntry>& entries() const { return entries_; }
  const std::map<std::filesystem::path, Anchor>& anchors() const { return anchors_; }

 protected:
  GrantEntries() = default;

 private:
  friend void merge_grant_set(AllowedPaths& session, const AllowedPathGrantSet& approved);
  bool covers(const AllowedPathEntry& entry) const;
  void insert(AllowedPathEntry entry, std::optional<Anchor> anchor);
  bool has_entry(AllowedPathKind kind, const std::filesystem::path& path) const;

  std::vector<AllowedPathEntry> entries_;
  std::map<std::filesystem::path, Anchor> anchors_;
};

class AllowedPaths : public GrantEntries {
 public:
  // The project root, canonicalised (as given when that fails), as a read-write directory.
  explicit AllowedPaths(const std::filesystem::path& project_root);
};

class AllowedPathGrantSet : public GrantEntries {
 public:
  AllowedPathGrantSet() = default;
  static AllowedPathGrantSet one(AllowedPathEntry entry);
  static AllowedPathGrantSet from_entries(std::vector<AllowedPathEntry> entries);
  // None without entries; one path; or "N filesystem paths:" and one path per line.
  std::optional<std::string> approval_subject() const;
};

// What a tool call's file access needs: nothing to approve, or the grants to ask for.
struct FilesystemAccessDecision {
  std::optional<AllowedPathGrantSet> grants;
  std::optional<std::string> approval_subject() const;
};

// The session's set as the daemon state shares it; every reader and writer takes the lock.
using SharedAllowedPaths = std::shared_ptr<rt::Locked<AllowedPaths>>;
SharedAllowedPaths make_shared_allowed_paths(const std::filesystem::path& project_root);

// A copy of entries and anchors (the handles are shared), taken under the lock so that no file
// system work happens while it is held.
AllowedPaths snapshot_allowed_paths(const SharedAllowedPaths& shared);

// Grants read on one canonicalised file; a path that cannot be canonicalised is FileNotFound
// and changes nothing.
std::expected<void, core::ToolError> grant_file(const SharedAllowedPaths& shared, const std::filesystem::path& path);

// Adds each approved entry; for one not yet covered, the approved set's anchor (opened before
// the developer was asked) replaces the session's. The caller holds the session's lock.
void merge_grant_set(AllowedPaths& session, const AllowedPathGrantSet& approved);

// True when, for read and for write, some entry allowing that access for the removal's target
// has an anchor that still leads, without following links, to the removal's parent directory.
bool verify_anchored(const GrantEntries& set, const project_fs::backend::RemovalCandidate& removal);

// Remembers whether one working directory lies outside the project.
class CwdExternalCache {
 public:
  std::optional<bool> get(const std::filesystem::path& working_directory) const;
  void set(const std::filesystem::path& working_directory, bool outside);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::filesystem::path, bool>> value_;
};

}  // namespace ow::daemon::allowed_paths

// SessionStoreRoots: the three sibling trees a session store is made of, all derived from the
// legacy sessions root, and every per-session path in them. The directory names are fixed:
// other processes (front end, registry, repair) find sessions through them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "session_history/error.hpp"

namespace ow::session_history {

enum class SessionLocation { V1, Legacy, Missing, Conflict };

class SessionStoreRoots {
 public:
  // <parent>/<name>, <parent>/<name>-v1 and <parent>/<name>-migration; <name> is "sessions"
  // when the root has no last component, <parent> is "." when it has no parent.
  static SessionStoreRoots from_legacy_dir(const std::filesystem::path& legacy_root);
  SessionStoreRoots(std::filesystem::path legacy, std::filesystem::path v1, std::filesystem::path migration)
      : legacy_dir_(std::move(legacy)), v1_dir_(std::move(v1)), migration_dir_(std::move(migration)) {}

  const std::filesystem::path& legacy_dir() const { return legacy_dir_; }
  const std::filesystem::path& v1_dir() const { return v1_dir_; }
  const std::filesystem::path& migration_dir() const { return migration_dir_; }

  std::filesystem::path legacy_session(const core::SessionId& id) const { return legacy_dir_ / id.as_str(); }
  std::filesystem::path v1_session(const core::SessionId& id) const { return v1_dir_ / id.as_str(); }
  std::filesystem::path migration_session(const core::SessionId& id) const { return migration_dir_ / id.as_str(); }
  std::filesystem::path lock_path(const core::SessionId& id) const { return migration_session(id) / "storage.lock"; }
  std::filesystem::path journal_path(const core::SessionId& id) const { return migration_session(id) / "journal.json"; }
  std::filesystem::path staging_dir(const core::SessionId& id) const { return migration_session(id) / "staging"; }
  std::filesystem::path backup_dir(const core::SessionId& id) const { return migration_session(id) / "legacy-backup"; }
  std::filesystem::path recreated_stub_dir(const core::SessionId& id) const {
    return migration_session(id) / "recreated-stub";
  }

  // The v1 directory when its format.json is a regular file (following links), else the
  // legacy directory.
  std::filesystem::path v1_session_if_manifest(const core::SessionId& id) const;
  // A v1 directory without a manifest counts as absent.
  SessionLocation locate(const core::SessionId& id) const;
  // Identifiers of the session directories under each root, sorted by their text; an
  // unreadable root lists nothing.
  std::vector<core::SessionId> list_v1_sessions() const;
  std::vector<core::SessionId> list_legacy_sessions() const;

  // A new v1 session directory (mode 0700, synced into the v1 root) with its manifest.
  // InvalidMigrationState when the directory exists; no rollback of a partial creation.
  Result<std::filesystem::path> create_v1_session(const core::SessionId& id, base::Timestamp now) const;
  // Removes the session's v1 and legacy directories and everything in its migration namespace
  // except storage.lock; the namespace itself goes only when no lock file is left in it.
  Result<void> cleanup_session_namespaces(const core::SessionId& id) const;

  // The roots to repair `id` under when the user passed `dir`: a legacy root, or a canonical
  // `<name>-v1` root that has its legacy and migration siblings (InvalidRepairRoot otherwise).
  static Result<SessionStoreRoots> resolve_for_repair(const std::filesystem::path& dir, const core::SessionId& id);

  friend bool operator==(const SessionStoreRoots&, const SessionStoreRoots&) = default;

 private:
  std::filesystem::path legacy_dir_;
  std::filesystem::path v1_dir_;
  std::filesystem::path migration_dir_;
};

// True when `path` is a regular file, following links; false on any failure.
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace ow::session_history

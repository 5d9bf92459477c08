// SessionStorage: the one handle through which the front end and the daemon reach the session
// store: where a session lives, creating, listing and removing sessions, and the ownership
// lock of the one session this process serves. The lock is a flock, which belongs to the open
// file: copies of a handle share one slot, and a second slot in the same process is refused
// like another process would be.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/secret_scrub.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "session_history/error.hpp"
#include "session_history/lock.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::session_store {

struct SessionStorageError {
  struct HistoryUnavailable {};
  struct ConflictingTrees {};
  struct MigrationInProgress {};
  struct LockHeld {};
  struct OwnedByAnotherDaemon {};
  struct SymlinkRejected {
    std::string text;
  };
  struct Storage {
    std::string text;
  };
  struct LiveOwner {
    std::string session_id;
    std::uint32_t pid = 0;
  };
  std::variant<HistoryUnavailable, ConflictingTrees, MigrationInProgress, LockHeld, OwnedByAnotherDaemon,
               SymlinkRejected, Storage, LiveOwner>
      value;

  static SessionStorageError from(const session_history::SessionHistoryError& error);
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

template <class T>
using Result = std::expected<T, SessionStorageError>;

struct MigrationOutcome {
  struct AlreadyV1 {
    friend bool operator==(const AlreadyV1&, const AlreadyV1&) = default;
  };
  struct Migrated {
    std::uint64_t retained_legacy_bytes = 0;
    friend bool operator==(const Migrated&, const Migrated&) = default;
  };
  std::variant<AlreadyV1, Migrated> v;
  friend bool operator==(const MigrationOutcome&, const MigrationOutcome&) = default;
};

// Brings a session into the v1 tree; runs while the caller holds the session's storage lock.
class SessionMigration {
 public:
  virtual ~SessionMigration() = default;
  virtual session_history::Result<MigrationOutcome> migrate_session_with_progress_locked(
      const session_history::SessionStoreRoots& roots, const core::SessionId& id,
      const session_history::SessionStorageLock& lock, const core::CredentialInventory& inventory,
      base::Timestamp now, startup_status::ThrottledProgressWriter& progress) = 0;
};

// Stand-in until legacy sessions can be migrated: a v1 session is already in place, a session
// in neither tree is unavailable, both trees conflict, and a legacy-only session is refused
// with a storage error.
class LegacyRefusingMigration final : public SessionMigration {
 public:
  session_history::Result<MigrationOutcome> migrate_session_with_progress_locked(
      const session_history::SessionStoreRoots& roots, const core::SessionId& id,
      const session_history::SessionStorageLock& lock, const core::CredentialInventory& inventory,
      base::Timestamp now, startup_status::ThrottledProgressWriter& progress) override;
};

class SessionStorage {
 public:
  // Without a migration, the real one (LegacyMigration) moves legacy sessions into the v1 store.
  explicit SessionStorage(const std::filesystem::path& sessions_dir, std::shared_ptr<SessionMigration> migration = {});

  const session_history::SessionStoreRoots& roots() const { return roots_; }
  session_history::SessionLocation locate(const core::SessionId& id) const { return roots_.locate(id); }
  // The v1 directory when its format.json exists, else the legacy directory.
  std::filesystem::path resolve_dir(const core::SessionId& id) const;

  // Holding `id` already succeeds; holding another session fails with a storage error.
  Result<void> acquire_ownership(const core::SessionId& id) const;
  void release_ownership() const;
  Result<void> create_new_session(const core::SessionId& id, base::Timestamp created_at) const;
  // The resume path: ownership, repair leases on both history paths, the live-owner check of
  // record.json, then the migration with progress into the legacy directory's startup.json.
  Result<MigrationOutcome> prepare_for_runtime(const core::SessionId& id, const core::CredentialInventory& inventory,
                                               base::Timestamp now) const;
  std::string session_live_detail(const core::SessionId& id, std::uint32_t pid) const;
  std::string conflicting_trees_detail(const core::SessionId& id) const;
  // v1 sessions, then legacy ones not among them, each once, ascending by text.
  std::vector<core::SessionId> list_all_sessions() const;
  Result<void> reap_session(const core::SessionId& id) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<session_history::SessionStorageLock> lock;
  };
  session_history::SessionStoreRoots roots_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<SessionMigration> migration_;
};

// The same rule as SessionStorage::resolve_dir, with roots built from `sessions_dir`.
using history::resolve_session_dir;

}  // namespace ow::daemon::session_store

#include "daemon/process_files/session_store.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/process_files/legacy_migration.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/start_token.hpp"

namespace ow::daemon::session_store {
namespace fs = std::filesystem;
using session_history::SessionHistoryError;

namespace {

template <class Case>
std::unexpected<SessionStorageError> fail(Case c) {
  return std::unexpected(SessionStorageError{std::move(c)});
}

}  // namespace

SessionStorageError SessionStorageError::from(const SessionHistoryError& error) {
  if (error.as<SessionHistoryError::HistoryUnavailable>()) return {HistoryUnavailable{}};
  if (const auto* link = error.as<SessionHistoryError::SymlinkRejected>()) return {SymlinkRejected{link->path.string()}};
  if (error.as<SessionHistoryError::LockHeld>()) return {LockHeld{}};
  if (error.as<SessionHistoryError::ConflictingTrees>()) return {ConflictingTrees{}};
  if (error.as<SessionHistoryError::MigrationInProgress>()) return {MigrationInProgress{}};
  return {Storage{error.display()}};
}

std::string SessionStorageError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, HistoryUnavailable>) {
          return "session history unavailable";
        } else if constexpr (std::is_same_v<T, ConflictingTrees>) {
          return "conflicting session trees";
        } else if constexpr (std::is_same_v<T, MigrationInProgress>) {
          return "session migration already in progress";
        } else if constexpr (std::is_same_v<T, LockHeld>) {
          return "session storage lock held";
        } else if constexpr (std::is_same_v<T, OwnedByAnotherDaemon>) {
          return "session storage is already owned by another daemon";
        } else if constexpr (std::is_same_v<T, SymlinkRejected>) {
          return "symlink substitution rejected: " + e.text;
        } else if constexpr (std::is_same_v<T, Storage>) {
          return "session storage error: " + e.text;
        } else {
          return "session " + e.session_id + " is owned by a live daemon (pid " + std::to_string(e.pid) + ")";
        }
      },
      value);
}

session_history::Result<MigrationOutcome> LegacyRefusingMigration::migrate_session_with_progress_locked(
    const session_history::SessionStoreRoots& roots, const core::SessionId& id,
    const session_history::SessionStorageLock&, const core::CredentialInventory&, base::Timestamp,
    startup_status::ThrottledProgressWriter&) {
  switch (roots.locate(id)) {
    case session_history::SessionLocation::V1:
      return MigrationOutcome{MigrationOutcome::AlreadyV1{}};
    case session_history::SessionLocation::Missing:
      return std::unexpected(SessionHistoryError::HistoryUnavailable{});
    case session_history::SessionLocation::Conflict:
      return std::unexpected(SessionHistoryError::ConflictingTrees{});
    case session_history::SessionLocation::Legacy:
      break;
  }
  return std::unexpected(SessionHistoryError::InvalidMigrationState{
      "session " + id.as_str() + " is stored in the legacy layout, which this build cannot migrate"});
}

SessionStorage::SessionStorage(const fs::path& sessions_dir, std::shared_ptr<SessionMigration> migration)
    : roots_(session_history::SessionStoreRoots::from_legacy_dir(sessions_dir)),
      slot_(std::make_shared<Slot>()),
      migration_(migration ? std::move(migration) : std::make_shared<LegacyMigration>()) {}

fs::path SessionStorage::resolve_dir(const core::SessionId& id) const { return roots_.v1_session_if_manifest(id); }

Result<void> SessionStorage::acquire_ownership(const core::SessionId& id) const {
  std::lock_guard guard(slot_->mutex);
  const fs::path lock_path = roots_.lock_path(id);
  if (slot_->lock) {
    auto same = session_history::protects(*slot_->lock, lock_path);
    if (!same) return std::unexpected(SessionStorageError::from(same.error()));
    if (!*same) return fail(SessionStorageError::Storage{"session storage handle already owns a different session"});
    return {};
  }
  auto lock = session_history::SessionStorageLock::try_acquire(lock_path);
  if (!lock) {
    if (lock.error().as<SessionHistoryError::LockHeld>()) return fail(SessionStorageError::OwnedByAnotherDaemon{});
    return std::unexpected(SessionStorageError::from(lock.error()));
  }
  slot_->lock = std::make_shared<session_history::SessionStorageLock>(std::move(*lock));
  return {};
}

void SessionStorage::release_ownership() const {
  std::shared_ptr<session_history::SessionStorageLock> released;
  std::lock_guard guard(slot_->mutex);
  released = std::exchange(slot_->lock, nullptr);
}

Result<void> SessionStorage::create_new_session(const core::SessionId& id, base::Timestamp created_at) const {
  if (auto owned = acquire_ownership(id); !owned) return owned;
  if (auto created = roots_.create_v1_session(id, created_at); !created)
    return std::unexpected(SessionStorageError::from(created.error()));
  return {};
}

Result<MigrationOutcome> SessionStorage::prepare_for_runtime(const core::SessionId& id,
                                                             const core::CredentialInventory& inventory,
                                                             base::Timestamp now) const {
  OW_TRY(acquire_ownership(id));
  std::shared_ptr<session_history::SessionStorageLock> lock;
  {
    std::lock_guard guard(slot_->mutex);
    lock = slot_->lock;  // outlives a concurrent release until this call ends
  }
  if (!lock) return fail(SessionStorageError::Storage{"storage ownership guard missing"});
  std::vector<history::HistoryPathLease> leases;
  for (const fs::path& dir : {roots_.legacy_session(id), roots_.v1_session(id)}) {
    auto lease = history::HistoryPathLease::repair(dir / "log.jsonl");
    if (!lease) return fail(SessionStorageError::Storage{lease.error().display()});
    leases.push_back(std::move(*lease));
  }
  if (auto record = registry::read(resolve_dir(id) / "record.json")) {
    auto live = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
    if (!live || *live) return fail(SessionStorageError::LiveOwner{id.as_str(), record->pid});
  }
  // The front end writes a new session's first start-up status beside the legacy root, before
  // the v1 directory exists; a legacy directory without a log is that, not a second tree (as a
  // fresh start already judges it).
  std::error_code ec;
  if (roots_.locate(id) == session_history::SessionLocation::Conflict &&
      !fs::exists(roots_.legacy_session(id) / "log.jsonl", ec))
    return MigrationOutcome{MigrationOutcome::AlreadyV1{}};
  startup_status::ThrottledProgressWriter progress(roots_.legacy_session(id) / "startup.json", id.as_str());
  auto outcome = migration_->migrate_session_with_progress_locked(roots_, id, *lock, inventory, now, progress);
  if (!outcome) return std::unexpected(SessionStorageError::from(outcome.error()));
  return std::move(*outcome);
}

std::string SessionStorage::session_live_detail(const core::SessionId& id, std::uint32_t pid) const {
  return "session " + id.as_str() + " is owned by a live daemon (pid " + std::to_string(pid) +
         "); use `ostrawind attach " + id.as_str() + "`";
}

std::string SessionStorage::conflicting_trees_detail(const core::SessionId& id) const {
  std::string retained;
  std::error_code ec;
  if (fs::is_directory(roots_.backup_dir(id), ec))
    retained = " The original legacy tree is retained at " + roots_.backup_dir(id).string() + ".";
  return "Both session trees exist: " + roots_.legacy_session(id).string() + " and " + roots_.v1_session(id).string() +
         ". This resolution attempt deleted neither tree." + retained +
         " Move the tree that should not be resumed out of the sessions directory, then resume the session again.";
}

std::vector<core::SessionId> SessionStorage::list_all_sessions() const {
  std::vector<core::SessionId> ids = roots_.list_v1_sessions();
  const std::size_t v1_count = ids.size();
  for (core::SessionId& id : roots_.list_legacy_sessions()) {
    if (!std::binary_search(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(v1_count), id))
      ids.push_back(std::move(id));
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

Result<void> SessionStorage::reap_session(const core::SessionId& id) const {
  if (auto removed = roots_.cleanup_session_namespaces(id); !removed)
    return std::unexpected(SessionStorageError::from(removed.error()));
  return {};
}

}  // namespace ow::daemon::session_store

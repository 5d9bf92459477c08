// The migration behind SessionStorage::prepare_for_runtime: recovery, then a legacy session
// moved into the v1 store, its progress written to startup.json for the waiting front end.
#pragma once

#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "session_history/migrate.hpp"

namespace ow::daemon::session_store {

// Hands each migration event to the start-up status writer in the writer's terms.
class StartupProgressSink final : public session_history::MigrationProgressSink {
 public:
  explicit StartupProgressSink(startup_status::ThrottledProgressWriter& writer) : writer_(writer) {}
  void on_event(const session_history::MigrationProgressEvent& event) override;

 private:
  startup_status::ThrottledProgressWriter& writer_;
};

class LegacyMigration final : public SessionMigration {
 public:
  session_history::Result<MigrationOutcome> migrate_session_with_progress_locked(
      const session_history::SessionStoreRoots& roots, const core::SessionId& id,
      const session_history::SessionStorageLock& lock, const core::CredentialInventory& inventory,
      base::Timestamp now, startup_status::ThrottledProgressWriter& progress) override;
};

}  // namespace ow::daemon::session_store

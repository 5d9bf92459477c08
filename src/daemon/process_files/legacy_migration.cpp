#include "base/try.hpp"
#include "daemon/process_files/legacy_migration.hpp"

#include <system_error>

#include "session_history/fs_util.hpp"

namespace ow::daemon::session_store {

namespace fs = std::filesystem;
using session_history::MigrationProgressKind;
using E = startup_status::MigrationProgressEvent;

namespace {

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error) && !it->is_symlink(size_error)) {
      const auto size = it->file_size(size_error);
      if (!size_error) total = session_history::saturating_add(total, size);
    }
  }
  return total;
}

}  // namespace

void StartupProgressSink::on_event(const session_history::MigrationProgressEvent& event) {
  switch (event.kind) {
    case MigrationProgressKind::PhaseStarted:
      return writer_.on_event({E::PhaseStarted{event.phase}});
    case MigrationProgressKind::PhaseFinished:
      return writer_.on_event({E::PhaseFinished{event.phase}});
    case MigrationProgressKind::MainLogProgress:
      return writer_.on_event({E::RecordsProgress{event.a, event.b}});
    case MigrationProgressKind::SubagentBytesRead:
    case MigrationProgressKind::SiblingBytesCopied:
    case MigrationProgressKind::ValidationBytesRead:
      return writer_.on_event({E::StagedBytesProgress{event.a}});
    case MigrationProgressKind::SubagentConverted:
      return writer_.on_event({E::SublogProgress{event.a, event.b}});
    case MigrationProgressKind::LegacyRootMoving:
      return writer_.on_event({E::LegacyMovedAside{}});
    case MigrationProgressKind::StagedRootPublished:
      return writer_.on_event({E::ConvertedPublished{}});
  }
}

session_history::Result<MigrationOutcome> LegacyMigration::migrate_session_with_progress_locked(
    const session_history::SessionStoreRoots& roots, const core::SessionId& id,
    const session_history::SessionStorageLock& lock, const core::CredentialInventory& inventory, base::Timestamp now,
    startup_status::ThrottledProgressWriter& progress) {
  StartupProgressSink sink(progress);
  auto outcome = OW_TRY(session_history::migrate_session_with_progress_locked(roots, id, inventory, now, sink, lock));
  if (!outcome.backup_dir) return MigrationOutcome{MigrationOutcome::AlreadyV1{}};
  return MigrationOutcome{MigrationOutcome::Migrated{tree_bytes(*outcome.backup_dir)}};
}

}  // namespace ow::daemon::session_store

#include "daemon/process_files/legacy_migration.hpp"

#include <gtest/gtest.h>

#include "rt/clock.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/reader.hpp"
#include "session_history/startup_wait.hpp"

namespace ow::daemon::session_store {
namespace {

namespace fs = std::filesystem;
using namespace session_history::testing;

constexpr base::Timestamp kNow{1'780'000'000, 0};

TEST(LegacyMigration, PrepareForRuntimeMigratesALegacySession) {
  TempDir dir;
  const SessionStorage storage(dir / "sessions");
  const auto& id = migration_session_id();
  const LegacyFixture fixture = write_legacy_fixture(storage.roots(), id);
  auto prepared = storage.prepare_for_runtime(id, core::CredentialInventory{}, kNow);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto* migrated = std::get_if<MigrationOutcome::Migrated>(&prepared->v);
  ASSERT_TRUE(migrated);
  EXPECT_GT(migrated->retained_legacy_bytes, 0u);
  EXPECT_EQ(storage.locate(id), session_history::SessionLocation::V1);
  auto log = session_history::read_v1_history(storage.roots().v1_session(id) / "log.jsonl");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->records.size(), fixture.main_normalized.size());

  storage.release_ownership();
  auto again = storage.prepare_for_runtime(id, core::CredentialInventory{}, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, MigrationOutcome{MigrationOutcome::AlreadyV1{}});
}

// Reads startup.json after every event, the clock moving past the writer's throttle each time.
class SnapshottingSink final : public session_history::MigrationProgressSink {
 public:
  SnapshottingSink(fs::path path, std::shared_ptr<rt::ManualClock> clock)
      : path_(std::move(path)), clock_(std::move(clock)), writer_(path_, migration_session_id().as_str(), clock_),
        inner_(writer_) {}

  void on_event(const session_history::MigrationProgressEvent& event) override {
    // Time passes every few hundred events, as it does while a big log converts.
    const bool phase = event.kind == session_history::MigrationProgressKind::PhaseStarted ||
                       event.kind == session_history::MigrationProgressKind::PhaseFinished;
    const bool tick = ++events_ % 250 == 0;
    if (tick) clock_->advance(std::chrono::milliseconds(300));
    inner_.on_event(event);
    if (!tick && !phase) return;
    auto status = startup_status::read(path_);
    if (!status) return;
    const auto* m = std::get_if<startup_status::StartupStatus::Migrating>(&status->v);
    if (!m) return;
    const session_history::MigrationWaitSnapshot snapshot{m->phase,        m->records_done, m->records_total,
                                                          m->sublogs_done, m->sublogs_total, m->bytes_staged};
    if (snapshots.empty() || !(snapshots.back() == snapshot)) snapshots.push_back(snapshot);
  }

  std::vector<session_history::MigrationWaitSnapshot> snapshots;

 private:
  fs::path path_;
  std::uint64_t events_ = 0;
  std::shared_ptr<rt::ManualClock> clock_;
  startup_status::ThrottledProgressWriter writer_;
  StartupProgressSink inner_;
};

TEST(LegacyMigration, StartupStatusAdvancesWhileALargeSessionMigrates) {
  TempDir dir;
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(dir / "sessions");
  const auto& id = migration_session_id();
  write_legacy_fixture(roots, id, 5000);
  auto lock = session_history::SessionStorageLock::try_acquire(roots.lock_path(id));
  ASSERT_TRUE(lock);
  SnapshottingSink sink(roots.legacy_session(id) / "startup.json", std::make_shared<rt::ManualClock>());
  auto outcome =
      session_history::migrate_session_with_progress_locked(roots, id, core::CredentialInventory{}, kNow, sink, *lock);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_GE(sink.snapshots.size(), 5u);
  for (std::size_t i = 0; i < sink.snapshots.size(); ++i) {
    const std::optional<session_history::MigrationWaitSnapshot> previous =
        i == 0 ? std::nullopt : std::optional(sink.snapshots[i - 1]);
    EXPECT_TRUE(session_history::migration_wait_advanced(previous, sink.snapshots[i])) << i;
  }
  EXPECT_EQ(sink.snapshots.back().sublogs_done, 2u);
  bool saw_records = false;
  for (const auto& s : sink.snapshots) saw_records |= s.records_done > 1000;
  EXPECT_TRUE(saw_records);
}

}  // namespace
}  // namespace ow::daemon::session_store

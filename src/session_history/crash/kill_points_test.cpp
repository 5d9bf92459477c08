// Kill -9 at every file-system operation of a migration and of a repair, in a real child
// process over real files; whatever moment it dies at, a rerun must finish the job with nothing
// lost, duplicated or left in two places.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "session_history/legacy.hpp"
#include "session_history/lock.hpp"
#include "session_history/migrate.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/reader.hpp"
#include "session_history/repair.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Runs the child to its end: true when it killed itself, false when it finished.
bool run_child(const std::string& mode, const fs::path& sessions, std::uint64_t kill_at) {
  auto child = proc::spawn({.program = OW_SESSION_CRASH_CHILD,
                            .args = {mode, sessions.string(), std::to_string(kill_at)},
                            .stdout_mode = proc::Stdio::null,
                            .stderr_mode = proc::Stdio::inherit});
  if (!child) throw std::runtime_error(child.error().display());
  for (;;) {
    auto status = child->try_wait();
    if (!status) throw std::runtime_error(status.error().display());
    if (*status) {
      if ((*status)->signal) {
        EXPECT_EQ(*(*status)->signal, SIGKILL);
        return true;
      }
      EXPECT_EQ((*status)->code, 0) << mode << " child failed at kill point " << kill_at;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<core::Message> v1_messages(const fs::path& log) {
  std::vector<core::Message> out;
  auto read = read_v1_history(log);
  if (!read) return out;
  for (auto& r : read->records) out.push_back(std::move(r.message));
  return out;
}

std::size_t lost(const std::vector<core::Message>& expected, const std::vector<core::Message>& got) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (i >= got.size() || !(got[i] == expected[i])) ++missing;
  return missing;
}

void migration_kill_points(bool fencepost_tail, std::set<std::string>& rows_reached) {
  std::uint64_t kills = 0;
  std::uint64_t records_lost = 0;
  std::map<std::string, std::uint64_t> rows;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("kill at operation " + std::to_string(n));
    TempDir dir;
    const auto roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
    const auto& id = migration_session_id();
    const LegacyFixture fixture = write_legacy_fixture(roots, id, 6, fencepost_tail);
    const std::string usage = slurp(roots.legacy_session(id) / "log.jsonl.usage");
    if (!run_child("migrate", dir / "sessions", n)) break;
    ++kills;

    std::vector<RecoveryRow> seen;
    set_recovery_row_observer([&](RecoveryRow r) { seen.push_back(r); });
    auto lock = SessionStorageLock::try_acquire(roots.lock_path(id));
    ASSERT_TRUE(lock) << lock.error().display();
    IgnoreMigrationProgress sink;
    auto rerun = migrate_session_with_progress_locked(roots, id, core::CredentialInventory{},
                                                      rl::Timestamp{1800000001, 0}, sink, *lock);
    set_recovery_row_observer({});
    ASSERT_TRUE(rerun) << rerun.error().display();
    for (RecoveryRow r : seen) {
      ++rows[std::string(row_name(r))];
      rows_reached.insert(std::string(row_name(r)));
    }

    const fs::path v1 = roots.v1_session(id);
    const auto main = v1_messages(v1 / "log.jsonl");
    records_lost += lost(fixture.main_normalized, main);
    EXPECT_EQ(main, fixture.main_normalized);
    EXPECT_EQ(v1_messages(v1 / "subagent-a1.jsonl"), fixture.first_subagent);
    EXPECT_EQ(v1_messages(v1 / "subagent-b2.jsonl"), fixture.second_subagent);
    EXPECT_EQ(slurp(v1 / "log.jsonl.usage"), usage);
    EXPECT_EQ(slurp(v1 / "notes" / "deep" / "todo.txt"), "keep me\n");
    EXPECT_TRUE(v1_tree_is_authoritative(roots, id));
    // Exactly one authoritative tree; the legacy data stays as the backup.
    EXPECT_FALSE(fs::exists(roots.legacy_session(id)));
    EXPECT_FALSE(fs::exists(roots.staging_dir(id)));
    EXPECT_FALSE(fs::exists(roots.journal_path(id)));
    ASSERT_TRUE(fs::is_directory(roots.backup_dir(id)));
    auto backup = read_legacy_history(roots.backup_dir(id) / "log.jsonl");
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->messages, fixture.main);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "migration kill points" << (fencepost_tail ? " (fencepost tail)" : "") << ": " << kills
            << " kills, records lost " << records_lost << ", recovery rows:";
  for (const auto& [row, count] : rows) std::cout << " " << row << "=" << count;
  std::cout << "\n";
  EXPECT_GT(kills, 20u);
  EXPECT_EQ(records_lost, 0u);
}

TEST(KillPoints, MigrationSurvivesAKillAtEveryOperation) {
  std::set<std::string> rows;
  migration_kill_points(false, rows);
  migration_kill_points(true, rows);
  for (const char* row : {"a", "b2", "c3", "d1", "d3"}) EXPECT_TRUE(rows.contains(row)) << "row " << row;
}

TEST(KillPoints, RepairSurvivesAKillAtEveryOperation) {
  std::uint64_t kills = 0;
  std::uint64_t old_bytes = 0;
  std::uint64_t repaired_bytes = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("kill at operation " + std::to_string(n));
    TempDir dir;
    const auto roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
    const auto& id = migration_session_id();
    const fs::path v1 = roots.v1_session(id);
    fs::create_directories(v1);
    std::string corrupt;
    std::string repaired;
    const std::uint64_t indexes[] = {0, 1, 1, 2, 3};
    for (std::uint64_t i = 0; i < 5; ++i) {
      corrupt += v1_line(v1, indexes[i], user_message("r" + std::to_string(i)));
      repaired += v1_line(v1, i, user_message("r" + std::to_string(i)));
    }
    write_v1_session(roots, id, corrupt);
    fs::create_directories(roots.migration_session(id));
    if (!run_child("repair", dir / "sessions", n)) break;
    ++kills;
    const std::string after = slurp(v1 / "log.jsonl");
    EXPECT_TRUE(after == corrupt || after == repaired) << after;
    (after == corrupt ? old_bytes : repaired_bytes)++;
    auto later = repair_v1_order_corrupt_log(roots, id);
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(slurp(v1 / "log.jsonl"), repaired);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "repair kill points: " << kills << " kills, old bytes after " << old_bytes << ", repaired after "
            << repaired_bytes << "\n";
  EXPECT_GT(kills, 5u);
  EXPECT_GT(old_bytes, 0u);
  EXPECT_GT(repaired_bytes, 0u);
}

}  // namespace
}  // namespace ow::session_history

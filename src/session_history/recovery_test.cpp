#include <gtest/gtest.h>

#include "session_history/lock.hpp"
#include "session_history/migrate.hpp"
#include "session_history/migration_testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(RecoveryDecision, EveryRow) {
  using R = RecoveryRow;
  // journal, staging, backup, legacy dir, legacy exists, v1 dir, v1 authoritative, match
  const struct {
    RecoveryFacts facts;
    R row;
  } cases[] = {
      {{true, true, true, false, false, true, true, true}, R::a},
      {{false, false, false, true, true, true, true, false}, R::a},
      {{false, true, false, false, false, false, false, false}, R::b1},
      {{false, true, false, true, true, false, false, false}, R::b2},
      {{false, true, false, false, false, true, false, false}, R::b2},
      {{true, false, false, true, true, false, false, false}, R::c1},
      {{true, true, false, false, false, false, false, false}, R::c2},
      {{true, true, false, true, true, false, false, false}, R::c3},
      {{true, true, false, false, false, true, false, false}, R::c3},
      {{true, true, true, false, false, false, false, true}, R::d1},
      {{false, true, true, false, false, false, false, true}, R::d1},   // row b with a backup goes on to d
      {{true, true, true, true, true, false, false, false}, R::d2},
      {{true, true, true, false, false, false, false, false}, R::d3},
      {{true, false, true, false, false, false, false, true}, R::d3},   // a match needs the staging
      {{true, true, true, false, false, true, false, false}, R::d3},    // a v1 tree that is not authoritative
  };
  for (const auto& c : cases) EXPECT_EQ(row_name(decide_recovery_row(c.facts)), row_name(c.row));
}

// One session's store with its lock, and builders for each tree recovery meets.
struct RecoveryStore {
  TempDir dir;
  SessionStoreRoots roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
  const core::SessionId& id = migration_session_id();
  SessionStorageLock lock = *SessionStorageLock::try_acquire(roots.lock_path(id));
  std::vector<core::Message> messages = numbered_messages(4);

  fs::path legacy() const { return roots.legacy_session(id); }
  fs::path v1() const { return roots.v1_session(id); }
  fs::path staging() const { return roots.staging_dir(id); }
  fs::path backup() const { return roots.backup_dir(id); }
  fs::path journal() const { return roots.journal_path(id); }

  void make_legacy(const fs::path& dir) const {
    fs::create_directories(dir);
    spit(dir / "log.jsonl", legacy_log(messages));
  }
  // A staging tree converted from the first `count` messages.
  void make_staging(std::size_t count) const {
    fs::create_directories(staging());
    std::string log;
    for (std::size_t i = 0; i < count; ++i) log += v1_line(staging(), i, messages[i]);
    spit(staging() / "log.jsonl", log);
  }
  void make_journal() const { ASSERT_TRUE(write_journal(roots, id, MigrationPhase::staged, rl::Timestamp{1, 0})); }

  Result<RecoveryOutcome> recover() const { return recover_incomplete_locked(roots, id, lock); }
};

struct RowSeen {
  std::vector<RecoveryRow> rows;
  RowSeen() {
    set_recovery_row_observer([this](RecoveryRow r) { rows.push_back(r); });
  }
  ~RowSeen() { set_recovery_row_observer({}); }
};

TEST(Recovery, EachRowOnRealTrees) {
  const struct {
    const char* name;
    std::function<void(const RecoveryStore&)> build;
    std::optional<RecoveryRow> row;
    std::string expected;   // outcome name or error text
    std::function<void(const RecoveryStore&)> check;
  } cases[] = {
      {"a: v1 published, staging left over",
       [](const RecoveryStore& s) {
         write_v1_session(s.roots, s.id, "");
         s.make_staging(2);
         s.make_journal();
       },
       RecoveryRow::a, "Published",
       [](const RecoveryStore& s) {
         EXPECT_FALSE(fs::exists(s.staging()));
         EXPECT_FALSE(fs::exists(s.journal()));
       }},
      {"b1: staging alone without journal",
       [](const RecoveryStore& s) { s.make_staging(2); }, RecoveryRow::b1,
       "invalid migration state: staging exists without any authoritative tree",
       [](const RecoveryStore& s) { EXPECT_TRUE(fs::exists(s.staging())); }},
      {"b2: crash before the first journal write",
       [](const RecoveryStore& s) {
         s.make_legacy(s.legacy());
         fs::create_directories(s.staging());
       },
       RecoveryRow::b2, "StagingDiscarded",
       [](const RecoveryStore& s) {
         EXPECT_FALSE(fs::exists(s.staging()));
         EXPECT_TRUE(fs::exists(s.legacy() / "log.jsonl"));
       }},
      {"c1: a lone journal", [](const RecoveryStore& s) { s.make_journal(); }, RecoveryRow::c1, "NothingToRecover",
       [](const RecoveryStore& s) { EXPECT_FALSE(fs::exists(s.journal())); }},
      {"c2: journal and staging, no tree",
       [](const RecoveryStore& s) {
         s.make_journal();
         s.make_staging(2);
       },
       RecoveryRow::c2, "invalid migration state: staging exists without any authoritative tree",
       [](const RecoveryStore& s) { EXPECT_TRUE(fs::exists(s.staging())); }},
      {"c3: crash while staging",
       [](const RecoveryStore& s) {
         s.make_legacy(s.legacy());
         s.make_staging(2);
         s.make_journal();
       },
       RecoveryRow::c3, "StagingDiscarded",
       [](const RecoveryStore& s) {
         EXPECT_FALSE(fs::exists(s.staging()));
         EXPECT_FALSE(fs::exists(s.journal()));
         EXPECT_TRUE(fs::exists(s.legacy() / "log.jsonl"));
       }},
      {"d1: staging matches the backup by count",
       [](const RecoveryStore& s) {
         s.make_legacy(s.backup());
         s.make_staging(4);
         s.make_journal();
       },
       RecoveryRow::d1, "Published",
       [](const RecoveryStore& s) {
         EXPECT_TRUE(fs::exists(s.v1() / "log.jsonl"));
         EXPECT_FALSE(fs::exists(s.staging()));
         EXPECT_FALSE(fs::exists(s.journal()));
         EXPECT_TRUE(fs::is_directory(s.backup()));
       }},
      {"d1: staging matches the backup message by message, no journal",
       [](const RecoveryStore& s) {
         s.make_legacy(s.backup());
         s.make_staging(4);
       },
       RecoveryRow::d1, "Published", [](const RecoveryStore& s) { EXPECT_TRUE(fs::exists(s.v1() / "log.jsonl")); }},
      {"d2: legacy and backup both present",
       [](const RecoveryStore& s) {
         s.make_legacy(s.backup());
         s.make_legacy(s.legacy());
         s.make_staging(3);
         s.make_journal();
       },
       RecoveryRow::d2, "invalid migration state: legacy and backup both present after failed publish",
       [](const RecoveryStore& s) {
         EXPECT_TRUE(fs::exists(s.staging()));
         EXPECT_TRUE(fs::exists(s.backup()));
         EXPECT_TRUE(fs::exists(s.journal()));
       }},
      {"d3: staging one record short",
       [](const RecoveryStore& s) {
         s.make_legacy(s.backup());
         s.make_staging(3);
         s.make_journal();
       },
       RecoveryRow::d3, "RolledBack",
       [](const RecoveryStore& s) {
         EXPECT_EQ(slurp(s.legacy() / "log.jsonl"), legacy_log(s.messages));
         EXPECT_FALSE(fs::exists(s.staging()));
         EXPECT_FALSE(fs::exists(s.backup()));
         EXPECT_FALSE(fs::exists(s.journal()));
       }},
      {"d3: a torn backup never matches",
       [](const RecoveryStore& s) {
         s.make_legacy(s.backup());
         spit(s.backup() / "log.jsonl", legacy_log(s.messages) + "{\"t");
         s.make_staging(4);
       },
       RecoveryRow::d3, "RolledBack", [](const RecoveryStore& s) { EXPECT_TRUE(fs::exists(s.legacy() / "log.jsonl")); }},
      {"empty namespace", [](const RecoveryStore&) {}, std::nullopt, "NothingToRecover",
       [](const RecoveryStore& s) { EXPECT_FALSE(fs::exists(s.v1())); }},
      {"a v1 manifest naming another session is not authoritative",
       [](const RecoveryStore& s) {
         static const core::SessionId other = *core::SessionId::parse("0k3a9z-other");
         write_v1_session(s.roots, s.id, "", &other);
         s.make_legacy(s.backup());
         s.make_staging(3);
         s.make_journal();
       },
       RecoveryRow::d3, "RolledBack", [](const RecoveryStore&) {}},
  };
  static constexpr const char* kNames[] = {"NothingToRecover", "Published", "RolledBack", "StagingDiscarded"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryStore s;
    c.build(s);
    RowSeen seen;
    auto outcome = s.recover();
    const std::string got = outcome ? kNames[static_cast<int>(*outcome)] : outcome.error().display();
    EXPECT_EQ(got, c.expected);
    if (c.row) {
      ASSERT_EQ(seen.rows.size(), 1u);
      EXPECT_EQ(row_name(seen.rows[0]), row_name(*c.row));
    } else {
      EXPECT_TRUE(seen.rows.empty());
    }
    c.check(s);
  }
}

TEST(Recovery, LegacyStubBesideAnAuthoritativeV1TreeIsMovedAside) {
  RecoveryStore s;
  write_v1_session(s.roots, s.id, v1_line(s.v1(), 0, s.messages[0]));
  fs::create_directories(s.legacy());
  spit(s.legacy() / "startup.json", "{}");
  auto first = s.recover();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, RecoveryOutcome::NothingToRecover);
  const fs::path stub = s.roots.recreated_stub_dir(s.id);
  EXPECT_EQ(slurp(stub / "startup.json"), "{}");
  EXPECT_FALSE(fs::exists(s.legacy()));

  fs::create_directories(s.legacy());
  ASSERT_TRUE(s.recover());
  EXPECT_TRUE(fs::is_directory(stub.string() + "-1"));
  EXPECT_FALSE(fs::exists(s.legacy()));

  // A legacy tree that still has its log beside a v1 tree is a conflict, left alone.
  s.make_legacy(s.legacy());
  auto conflict = s.recover();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(), "conflicting session trees: legacy and v1 both present");
  EXPECT_TRUE(fs::exists(s.legacy() / "log.jsonl"));
}

}  // namespace
}  // namespace ow::session_history

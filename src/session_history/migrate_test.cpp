#include <gtest/gtest.h>

#include "session_history/legacy.hpp"
#include "session_history/lock.hpp"
#include "session_history/migrate.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/reader.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const rl::Timestamp kStart{1800000000, 0};

struct Recorder final : MigrationProgressSink {
  std::vector<MigrationProgressEvent> events;
  std::function<void(const MigrationProgressEvent&)> hook;
  void on_event(const MigrationProgressEvent& e) override {
    events.push_back(e);
    if (hook) hook(e);
  }
};

struct Store {
  TempDir dir;
  SessionStoreRoots roots = SessionStoreRoots::from_legacy_dir(dir / "sessions");
  const core::SessionId& id = migration_session_id();
  SessionStorageLock lock = *SessionStorageLock::try_acquire(roots.lock_path(id));

  Result<MigrationOutcome> migrate(MigrationProgressSink& sink) {
    return migrate_session_with_progress_locked(roots, id, core::CredentialInventory{}, kStart, sink, lock);
  }
  Result<MigrationOutcome> migrate() {
    Recorder sink;
    return migrate(sink);
  }
};

std::vector<core::Message> messages_of(const fs::path& log) {
  std::vector<core::Message> out;
  auto read = read_v1_history(log);
  EXPECT_TRUE(read) << read.error().display();
  if (!read) return out;
  EXPECT_FALSE(read->torn_tail);
  for (std::size_t i = 0; i < read->records.size(); ++i) {
    EXPECT_EQ(read->records[i].index, i);
    EXPECT_EQ(read->records[i].committed_at, kStart);
    out.push_back(read->records[i].message);
  }
  return out;
}

TEST(Migration, MovesALegacySessionIntoTheV1Store) {
  Store s;
  const LegacyFixture fixture = write_legacy_fixture(s.roots, s.id, 6, true);
  ASSERT_NE(fixture.main.size(), fixture.main_normalized.size());
  const fs::path legacy = s.roots.legacy_session(s.id);
  spit(legacy / "staging", "a file named staging");
  fs::create_directories(legacy / "attachments");
  spit(legacy / "attachments" / "old.bin", "old");
  ::chmod((legacy / "log.jsonl.usage").c_str(), 0640);
  Recorder sink;
  auto outcome = s.migrate(sink);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const fs::path v1 = s.roots.v1_session(s.id);
  EXPECT_EQ(outcome->v1_dir, v1);
  EXPECT_EQ(outcome->backup_dir, s.roots.backup_dir(s.id));

  EXPECT_EQ(messages_of(v1 / "log.jsonl"), fixture.main_normalized);
  EXPECT_EQ(messages_of(v1 / "subagent-a1.jsonl"), fixture.first_subagent);
  EXPECT_EQ(messages_of(v1 / "subagent-b2.jsonl"), fixture.second_subagent);
  EXPECT_EQ(slurp(v1 / "log.jsonl.usage"), "{\"input_tokens\":12}\n");
  EXPECT_EQ(mode_of(v1 / "log.jsonl.usage"), 0640u);
  EXPECT_EQ(slurp(v1 / "log.jsonl.notifications"), "[]\n");
  EXPECT_EQ(slurp(v1 / "notes" / "deep" / "todo.txt"), "keep me\n");
  EXPECT_EQ(slurp(v1 / "attachments" / "old.bin"), "old");
  EXPECT_FALSE(fs::exists(v1 / "startup.json"));
  EXPECT_FALSE(fs::exists(v1 / "staging"));
  EXPECT_EQ(mode_of(v1), 0700u);
  EXPECT_EQ(mode_of(v1 / "log.jsonl"), 0600u);
  ASSERT_TRUE(read(v1, s.id));
  EXPECT_EQ(read(v1, s.id)->created_at, kStart);

  // The image became an attachment of the new tree.
  std::size_t attachments = 0;
  for (const auto& e : fs::directory_iterator(v1 / "attachments"))
    if (e.path().extension() == ".bin" && e.path().filename() != "old.bin") ++attachments;
  EXPECT_EQ(attachments, 1u);

  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::is_directory(s.roots.backup_dir(s.id)));
  EXPECT_EQ(slurp(s.roots.backup_dir(s.id) / "startup.json"), "{}");
  EXPECT_FALSE(fs::exists(s.roots.journal_path(s.id)));
  EXPECT_FALSE(fs::exists(s.roots.staging_dir(s.id)));

  // Phases in order, and the sub-agent counter reaches the total.
  std::vector<MigrationProgressPhase> phases;
  std::optional<MigrationProgressEvent> last_subagent;
  for (const auto& e : sink.events) {
    if (e.kind == MigrationProgressKind::PhaseStarted) phases.push_back(e.phase);
    if (e.kind == MigrationProgressKind::SubagentConverted) last_subagent = e;
  }
  EXPECT_EQ(phases, (std::vector<MigrationProgressPhase>{MigrationProgressPhase::staging, MigrationProgressPhase::main_log,
                                                         MigrationProgressPhase::subagents,
                                                         MigrationProgressPhase::copy_siblings,
                                                         MigrationProgressPhase::validate,
                                                         MigrationProgressPhase::publish}));
  ASSERT_TRUE(last_subagent);
  EXPECT_EQ(last_subagent->a, 2u);
  EXPECT_EQ(last_subagent->b, 2u);

  // Later calls find the v1 session and keep the backup.
  auto again = s.migrate();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(again->backup_dir);
  EXPECT_TRUE(fs::is_directory(s.roots.backup_dir(s.id)));
}

TEST(Migration, SessionsOutsideTheLegacyTree) {
  {
    Store s;
    write_v1_session(s.roots, s.id, "");
    auto outcome = s.migrate();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->backup_dir);
    EXPECT_FALSE(fs::exists(s.roots.journal_path(s.id)));
  }
  {
    Store s;
    auto missing = s.migrate();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "history unavailable");
  }
  {
    Store s;
    fs::create_directories(s.roots.legacy_session(s.id));
    auto no_log = s.migrate();
    ASSERT_FALSE(no_log);
    EXPECT_EQ(no_log.error().display(), "history unavailable");
  }
}

TEST(Migration, RefusesALockOfAnotherSession) {
  Store s;
  write_legacy_fixture(s.roots, s.id);
  const core::SessionId other = *core::SessionId::parse("0k3a9z-other");
  auto other_lock = SessionStorageLock::try_acquire(s.roots.lock_path(other));
  ASSERT_TRUE(other_lock);
  Recorder sink;
  auto refused =
      migrate_session_with_progress_locked(s.roots, s.id, core::CredentialInventory{}, kStart, sink, *other_lock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid migration state: storage lock does not protect the requested session");
  EXPECT_TRUE(fs::exists(s.roots.legacy_session(s.id) / "log.jsonl"));
}

TEST(Migration, SubagentLogLinks) {
  {
    Store s;
    write_legacy_fixture(s.roots, s.id);
    const fs::path link = s.roots.legacy_session(s.id) / "subagent-link.jsonl";
    fs::create_symlink(s.roots.legacy_session(s.id) / "subagent-a1.jsonl", link);
    auto refused = s.migrate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "symlink substitution rejected at " + link.string());
    EXPECT_TRUE(fs::is_directory(s.roots.legacy_session(s.id)));
  }
  {
    Store s;
    write_legacy_fixture(s.roots, s.id);
    fs::create_symlink("nowhere.jsonl", s.roots.legacy_session(s.id) / "subagent-c3.jsonl");
    Recorder sink;
    auto outcome = s.migrate(sink);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_FALSE(fs::exists(s.roots.v1_session(s.id) / "subagent-c3.jsonl"));
    std::uint64_t converted = 0;
    for (const auto& e : sink.events)
      if (e.kind == MigrationProgressKind::SubagentConverted) converted = e.a;
    EXPECT_EQ(converted, 3u);   // the dangling link counts, though the total does not
  }
}

TEST(Migration, SubagentLogNames) {
  const struct {
    const char* name;
    bool subagent;
  } cases[] = {{"subagent-.jsonl", true},  {"subagent-x.jsonl", true},  {"subagent-x.json", false},
               {"Subagent-x.jsonl", false}, {"log.jsonl", false},        {"subagent.jsonl", false}};
  for (const auto& c : cases) EXPECT_EQ(is_subagent_log_name(c.name), c.subagent) << c.name;
}

TEST(Migration, AV1TreeAppearingBeforePublicationStopsAfterTheBackup) {
  Store s;
  write_legacy_fixture(s.roots, s.id);
  Recorder sink;
  sink.hook = [&](const MigrationProgressEvent& e) {
    if (e.kind == MigrationProgressKind::LegacyRootMoving) fs::create_directories(s.roots.v1_session(s.id));
  };
  auto refused = s.migrate(sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "conflicting session trees: legacy and v1 both present");
  EXPECT_TRUE(fs::is_directory(s.roots.backup_dir(s.id)));
  EXPECT_FALSE(fs::exists(s.roots.legacy_session(s.id)));
  EXPECT_NE(slurp(s.roots.journal_path(s.id)).find("\"phase\": \"legacy_moved\""), std::string::npos);
}

TEST(Migration, JournalText) {
  const std::string text = journal_text(migration_session_id(), MigrationPhase::staged, rl::Timestamp{1800000000, 0},
                                        rl::Timestamp{1800000001, 500000000});
  EXPECT_EQ(text,
            "{\n  \"session_id\": \"0k3a9z-amber\",\n  \"phase\": \"staged\",\n  \"started_at\": "
            "\"2027-01-15T08:00:00Z\",\n  \"updated_at\": \"2027-01-15T08:00:01.500Z\"\n}");
}

TEST(Migration, TornLegacyLogMigratesWithoutItsLastLine) {
  Store s;
  const auto messages = numbered_messages(3);
  fs::create_directories(s.roots.legacy_session(s.id));
  spit(s.roots.legacy_session(s.id) / "log.jsonl", legacy_log(messages) + "{\"ty");
  ASSERT_TRUE(s.migrate());
  EXPECT_EQ(messages_of(s.roots.v1_session(s.id) / "log.jsonl"), messages);
}

}  // namespace
}  // namespace ow::session_history

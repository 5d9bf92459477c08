#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/message/message.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::unused_session_cleanup {
namespace {

namespace fs = std::filesystem;
using core::Message;
using session_history::testing::TempDir;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-amber");
constexpr base::Timestamp kNow{1'780'000'000, 0};

// Writes the file, its missing parent directories first.
void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  session_history::testing::spit(path, text);
}

// A session as a fresh daemon leaves it: claimed legacy directory, v1 tree with an empty
// scratch file, session.json that tracks usage, a public spool, and the storage owned.
struct FreshSession {
  TempDir dir;
  session_store::SessionStorage storage{sessions()};
  ReapInputs inputs{.sessions_dir = sessions(), .session_id = kId, .storage = storage};

  FreshSession() {
    storage.create_new_session(kId, kNow).value();
    spit(sessions() / kId.as_str() / "startup.json", "{}");
    session_metadata::SessionMetadata meta;
    meta.session_id = kId;
    meta.project_path = dir.path() / "project";
    meta.created_at = kNow;
    meta.last_activity_at = kNow;
    meta.usage_tracking = true;
    session_metadata::write_session_metadata(sessions(), kId, meta).value();
    spit(session_dir() / "scratch" / "notes.txt", "");
    spit(spool() / "checkpoint.jsonl", "{}\n");
    inputs.public_history = std::make_shared<public_history::PublicHistoryService>(spool_root());
  }
  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path session_dir() const { return storage.resolve_dir(kId); }
  fs::path spool_root() const { return *public_history::private_spool_root(sessions()); }
  fs::path spool() const { return spool_root() / kId.as_str(); }
  void change_metadata(const std::function<void(session_metadata::SessionMetadata&)>& change) const {
    auto meta = session_metadata::read_session_metadata(sessions(), kId).value();
    change(meta);
    session_metadata::write_session_metadata(sessions(), kId, meta).value();
  }
};

TEST(UnusedSessionReap, KeepsTheSessionForTheFirstReasonThatApplies) {
  struct Row {
    std::string name;
    std::function<void(FreshSession&)> arrange;
    std::string_view reason;
  };
  const std::vector<Row> rows = {
      {"another handle owns the storage",
       [](FreshSession& s) { s.inputs.storage = session_store::SessionStorage(s.sessions()); },
       kLockHeldByAnotherOwner},
      {"the lock file is a link",
       [](FreshSession& s) {
         s.storage.release_ownership();
         const fs::path lock = s.storage.roots().lock_path(kId);
         fs::remove(lock);
         fs::create_symlink(s.dir.path() / "elsewhere", lock);
         s.inputs.storage = session_store::SessionStorage(s.sessions());
       },
       kLockNotAcquired},
      {"a second daemon's record, before session.json is read",
       [](FreshSession& s) {
         core::SessionRecord record;
         record.session_id = kId;
         registry::write_atomic(s.sessions(), record).value();
         fs::remove(session_metadata::metadata_path(s.sessions(), kId));
       },
       kPublishedOwnerRecord},
      {"a record that is not JSON",
       [](FreshSession& s) { spit(registry::path_for(s.sessions(), kId), "{"); },
       kOwnerRecordNotValidated},
      {"a record of another session",
       [](FreshSession& s) {
         core::SessionRecord record;
         record.session_id = *core::SessionId::parse("0k3a9z-birch");
         registry::write_atomic(s.sessions(), record).value();
         fs::rename(registry::path_for(s.sessions(), record.session_id), registry::path_for(s.sessions(), kId));
       },
       kOwnerRecordNotValidated},
      {"a record that cannot be read",
       [](FreshSession& s) { fs::create_directories(registry::path_for(s.sessions(), kId)); },
       kOwnerRecordNotValidated},
      {"no session.json",
       [](FreshSession& s) { fs::remove(session_metadata::metadata_path(s.sessions(), kId)); },
       kUsageEvidence},
      {"a session.json that does not parse",
       [](FreshSession& s) { spit(session_metadata::metadata_path(s.sessions(), kId), "not json"); },
       kUsageEvidence},
      {"usage not tracked",
       [](FreshSession& s) { s.change_metadata([](auto& m) { m.usage_tracking = false; }); },
       kUsageEvidence},
      {"a recorded first user activity",
       [](FreshSession& s) { s.change_metadata([](auto& m) { m.first_user_activity_at = kNow; }); },
       kUsageEvidence},
      {"turn activity in memory", [](FreshSession& s) { s.inputs.history_shows_turn_activity = true; },
       kUsageEvidence},
      {"a prompt was persisted", [](FreshSession& s) { s.inputs.prompt_usage_evidence = true; }, kUsageEvidence},
      {"queued input was drained", [](FreshSession& s) { s.inputs.session_usage_evidence = true; }, kUsageEvidence},
      {"a used session that is also starred",
       [](FreshSession& s) {
         s.change_metadata([](auto& m) { m.starred = true; });
         s.inputs.session_usage_evidence = true;
       },
       kUsageEvidence},
      {"starred", [](FreshSession& s) { s.change_metadata([](auto& m) { m.starred = true; }); }, kStarred},
      {"managed by Fenrock", [](FreshSession& s) { s.inputs.fenrock_managed = true; }, kFenrockManaged},
      {"scratch that is not a directory",
       [](FreshSession& s) {
         fs::remove_all(s.session_dir() / "scratch");
         spit(s.session_dir() / "scratch", "");
       },
       kScratchInspectionFailed},
      {"a scratch file with content", [](FreshSession& s) { spit(s.session_dir() / "scratch" / "notes.txt", "x"); },
       kScratchContent},
      {"a scratch sub-directory",
       [](FreshSession& s) { fs::create_directories(s.session_dir() / "scratch" / "sub"); }, kScratchContent},
      {"a saved goal", [](FreshSession& s) { spit(s.session_dir() / "goal-ship.md", "# ship\n"); }, kGoalFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshSession s;
    row.arrange(s);
    EXPECT_EQ(reap_unused_session_on_shutdown(s.inputs), ReapOutcome{ReapOutcome::Kept{std::string(row.reason)}});
    EXPECT_TRUE(fs::exists(s.session_dir() / "format.json"));
    EXPECT_TRUE(fs::exists(s.spool()));
  }
}

TEST(UnusedSessionReap, RemovesEveryTreeAndTheSpoolOfANeverUsedSession) {
  struct Row {
    std::string name;
    std::function<void(FreshSession&)> arrange;
  };
  const std::vector<Row> rows = {
      {"as the daemon left it", [](FreshSession&) {}},
      {"a goal-named directory and link are no saved goal",
       [](FreshSession& s) {
         fs::create_directories(s.session_dir() / "goal-dir.md");
         spit(s.dir.path() / "goal.txt", "x");
         fs::create_symlink(s.dir.path() / "goal.txt", s.session_dir() / "goal-link.md");
       }},
      {"no spool was ever written", [](FreshSession& s) { fs::remove_all(s.spool_root()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FreshSession s;
    row.arrange(s);
    const session_history::SessionStoreRoots& roots = s.storage.roots();
    ASSERT_EQ(reap_unused_session_on_shutdown(s.inputs), ReapOutcome{ReapOutcome::Reaped{}});
    EXPECT_FALSE(fs::exists(roots.v1_session(kId)));
    EXPECT_FALSE(fs::exists(roots.legacy_session(kId)));
    EXPECT_FALSE(fs::exists(s.spool()));
    // The lock stays while this process holds it, and goes with the ownership.
    EXPECT_TRUE(fs::exists(roots.lock_path(kId)));
    release_reaped_session(s.storage, kId);
    EXPECT_FALSE(fs::exists(roots.migration_session(kId)));
    EXPECT_TRUE(session_store::SessionStorage(s.sessions()).acquire_ownership(kId)) << "the lock was given up";
  }
}

TEST(UnusedSessionReap, AFailedSpoolRemovalIsReportedAfterTheStorageWent) {
  FreshSession s;
  fs::remove_all(s.spool_root());
  spit(s.spool_root(), "a file where the spool directory should be");
  const ReapOutcome outcome = reap_unused_session_on_shutdown(s.inputs);
  const auto* failed = std::get_if<ReapOutcome::Failed>(&outcome.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->error.starts_with("failed to remove public history spool: public history io: remove "))
      << failed->error;
  EXPECT_FALSE(fs::exists(s.session_dir())) << "the storage removal came first";
}

TEST(UnusedSessionReap, FindsOnlyAGoalFileInTheDirectoryItself) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    bool found;
  };
  const std::vector<Row> rows = {
      {"empty", [](const fs::path&) {}, false},
      {"goal-a.md", [](const fs::path& d) { spit(d / "goal-a.md", ""); }, true},
      {"goal-.md", [](const fs::path& d) { spit(d / "goal-.md", ""); }, true},
      {"goal.md", [](const fs::path& d) { spit(d / "goal.md", ""); }, false},
      {"goal-a.md.bak", [](const fs::path& d) { spit(d / "goal-a.md.bak", ""); }, false},
      {"xgoal-a.md", [](const fs::path& d) { spit(d / "xgoal-a.md", ""); }, false},
      {"below the directory", [](const fs::path& d) { spit(d / "sub" / "goal-a.md", ""); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.arrange(dir.path());
    auto found = session_dir_has_goal_file(dir.path());
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, row.found);
  }
  TempDir dir;
  auto missing = session_dir_has_goal_file(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().operation, "read_dir");
}

TEST(UnusedSessionReap, TurnActivityIsAUserAssistantFencepostOrLocalCommand) {
  const Message lifecycle{Message::SessionLifecycle{core::SessionLifecycleKind::created, kId, {}}};
  const Message reiterated{Message::User{"again", {}, core::MessageUserKind::reiterated, {}}};
  const Message assistant{Message::Assistant{}};
  const Message tool_result{Message::ToolResult{}};
  const Message fencepost{Message::CompactionFencepost{}};
  const Message local_command{Message::LocalCommand{}};
  struct Row {
    std::string name;
    std::vector<Message> messages;
    bool active;
  };
  for (const Row& row : std::vector<Row>{
           {"empty", {}, false},
           {"only the session's start", {lifecycle}, false},
           {"a tool result alone", {lifecycle, tool_result}, false},
           {"a reiterated prompt", {lifecycle, reiterated}, true},
           {"an assistant reply", {lifecycle, assistant}, true},
           {"a compaction", {lifecycle, fencepost}, true},
           {"a local command", {lifecycle, local_command}, true},
       }) {
    EXPECT_EQ(history_shows_turn_activity(history::HistoryLog(row.messages)), row.active) << row.name;
  }
}

}  // namespace
}  // namespace ow::daemon::unused_session_cleanup

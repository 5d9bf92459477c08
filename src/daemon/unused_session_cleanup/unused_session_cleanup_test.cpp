#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/test_other_user.hpp"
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
      {"goal-1.txt", [](const fs::path& d) { spit(d / "goal-1.txt", ""); }, false},
      {"goal-a.md.bak", [](const fs::path& d) { spit(d / "goal-a.md.bak", ""); }, false},
      {"xgoal-a.md", [](const fs::path& d) { spit(d / "xgoal-a.md", ""); }, false},
      {"a name that is not UTF-8", [](const fs::path& d) { spit(d / "goal-\xff.md", ""); }, true},
      {"below the directory", [](const fs::path& d) { spit(d / "sub" / "goal-a.md", ""); }, false},
      {"a directory of that name", [](const fs::path& d) { fs::create_directories(d / "goal-a.md"); }, false},
      {"a link of that name to a regular file",
       [](const fs::path& d) {
         spit(d / "plan.txt", "x");
         fs::create_symlink("plan.txt", d / "goal-a.md");
       },
       false},
      {"a goal among other entries",
       [](const fs::path& d) {
         fs::create_directories(d / "goal-a.md");
         spit(d / "log.jsonl", "");
         spit(d / "goal-b.md", "");
       },
       true},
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

TEST(UnusedSessionReap, AnUnreadableSessionDirectoryIsAnErrorNotAMissingGoal) {
  TempDir dir;
  const fs::path session = dir.path() / "session";
  spit(session / "goal-a.md", "");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(session, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  const auto scan = [&] {
    auto found = session_dir_has_goal_file(session);
    if (found) return std::string(*found ? "true" : "false");
    return found.error().operation + " errno " + std::to_string(found.error().error_number);
  };
  // Root reads any directory: the scan runs as another user then.
  const std::optional<std::string> answer = base::can_run_as_unprivileged() ? base::run_as_unprivileged(scan) : scan();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "read_dir errno " + std::to_string(EACCES));
}

TEST(UnusedSessionReap, TurnActivityIsAUserAssistantFencepostOrLocalCommand) {
  const Message lifecycle{Message::SessionLifecycle{core::SessionLifecycleKind::created, kId, {}}};
  const Message state_update{Message::StateUpdate{core::StateDelta{core::StateDelta::FlagImportant{"notes.md"}}, {}}};
  const Message human{Message::User{"hello", {}, core::MessageUserKind::human, {}}};
  const Message reiterated{Message::User{"again", {}, core::MessageUserKind::reiterated, {}}};
  const Message assistant{Message::Assistant{}};
  const Message tool_result{Message::ToolResult{}};
  const Message fencepost{Message::CompactionFencepost{}};
  const Message local_command{Message::LocalCommand{}};
  const Message notification{Message::Notification{}};
  const Message reminder{Message::SystemReminder{}};
  const Message spawn{Message::SubagentSpawnV2{}};
  struct Row {
    std::string name;
    std::vector<Message> messages;
    bool active;
  };
  for (const Row& row : std::vector<Row>{
           {"empty", {}, false},
           {"only the session's start", {lifecycle}, false},
           {"lifecycle and state updates only", {lifecycle, state_update, state_update}, false},
           {"notifications, reminders and a spawn", {lifecycle, notification, reminder, spawn}, false},
           {"a tool result alone", {lifecycle, tool_result}, false},
           {"a prompt after the state updates", {lifecycle, state_update, state_update, human}, true},
           {"a prompt between state updates", {state_update, human, state_update}, true},
           {"a reiterated prompt", {lifecycle, reiterated}, true},
           {"an assistant reply", {lifecycle, assistant}, true},
           {"a compaction", {lifecycle, fencepost}, true},
           {"a local command alone", {local_command}, true},
       }) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(history_shows_turn_activity(std::span<const Message>(row.messages)), row.active);
    EXPECT_EQ(history_shows_turn_activity(history::HistoryLog(row.messages)), row.active);
    for (const bool recorded : {false, true})
      EXPECT_EQ(rewind_needs_usage_evidence(row.messages, recorded), !recorded && !row.active) << recorded;
  }
}

}  // namespace
}  // namespace ow::daemon::unused_session_cleanup

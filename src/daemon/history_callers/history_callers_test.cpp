#include "daemon/history_callers/history_callers.hpp"

#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/tx_testing.hpp"

namespace ow::daemon::history_callers {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using history::testing::users;

// The n-th write of the session log fails (the appends write the log directly; a rollback
// rewrites it through a temporary file, whose writes count as well).
std::shared_ptr<FaultyFileSystem> failing_log_write(int nth) {
  return std::make_shared<FaultyFileSystem>(std::vector<FsFault>{{FsOp::write, "log.jsonl", nth}});
}

core::Notification notification(std::string source) {
  core::Notification n;
  n.id = core::NotificationId::new_v7();
  n.notification_type = core::NotificationType{core::NotificationType::HookResult{}};
  n.source = std::move(source);
  n.summary = "done";
  return n;
}

core::StateDelta scratch(std::string key) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::move(key), boost::json::value(1)}};
}

class CallersTest : public history::testing::HistoryTxTest {
 protected:
  // As the daemon does at start-up: handles without state take the capture from the provider.
  void SetUp() override {
    HistoryTxTest::SetUp();
    history::set_session_capture_provider([] { return std::optional(history::testing::test_capture()); });
  }
  std::vector<std::string> kinds_in_memory() const {
    std::vector<std::string> out;
    for (const auto& m : memory()) out.emplace_back(m.type_tag());
    return out;
  }
  std::vector<std::string> kinds_on_disk() const {
    std::vector<std::string> out;
    for (const auto& m : on_disk()) out.emplace_back(m.type_tag());
    return out;
  }
  // A handle without state over the same slots, as the launch context and the staged reload build.
  history::HistoryTx stateless_tx() const {
    return history::HistoryTx(history::HistoryTarget{history::HistoryTarget::Session{tmp_ / "sessions", state_->session_id()}},
                              state_->history_slots());
  }
};

TEST_F(CallersTest, McpSwitchSequenceIsUsedUpAndTheMapKeepsTheMaximum) {
  base::log::Capture log;
  auto ledger = std::make_shared<McpSwitchLedger>();
  EXPECT_EQ(block_on(persist_mcp_server_switch(tx(), ledger, "fs", true)), 1u);

  std::expected<std::uint64_t, HttpFailure> failed;
  {
    auto faulty = failing_log_write(1);
    base::ScopedFileSystem scoped(*faulty);
    failed = block_on(persist_mcp_server_switch(tx(), ledger, "fs", false));
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().code, "history_persistence_failed");
  EXPECT_TRUE(failed.error().message.starts_with("MCP server 'fs' choice could not be persisted: ")) << failed.error().message;
  EXPECT_EQ(ledger->switches(), (std::map<std::string, std::uint64_t>{{"fs", 1}}));

  // A switch that took its number earlier commits after a later one.
  const std::uint64_t slow = ledger->next_sequence();
  EXPECT_EQ(block_on(persist_mcp_server_switch(tx(), ledger, "fs", true)), 4u);
  ledger->record("fs", slow);
  EXPECT_EQ(ledger->switches(), (std::map<std::string, std::uint64_t>{{"fs", 4}}));

  const auto disk = on_disk();
  ASSERT_EQ(disk.size(), 2u);
  EXPECT_EQ(std::get<core::Message::McpServerSwitchV1>(disk[1].value).action_seq, 4u);
  EXPECT_TRUE(std::get<core::Message::McpServerSwitchV1>(disk[1].value).enabled);
}

TEST_F(CallersTest, SharedLocalShellKeepsTheCommandWhenTheReminderFails) {
  const rl::Timestamp slot_taken = base::Timestamp::from_unix_millis(1'700'000'000'123);
  LocalShellRun run{"ls", "a\n", "", 0, core::PromptId::new_v7(), slot_taken};
  std::expected<void, std::string> result;
  {
    auto faulty = failing_log_write(2);
    base::ScopedFileSystem scoped(*faulty);
    result = block_on(persist_shared_local_shell_command(tx(), run));
  }
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(kinds_in_memory(), std::vector<std::string>{"local_command"});
  EXPECT_EQ(kinds_on_disk(), std::vector<std::string>{"local_command"});
  EXPECT_TRUE(std::get<core::Message::LocalCommand>(memory()[0].value).shared_with_agent);

  ASSERT_TRUE(block_on(persist_shared_local_shell_command(tx(), run)));
  EXPECT_EQ(kinds_on_disk(), (std::vector<std::string>{"local_command", "local_command", "system_reminder"}));
  const auto disk = on_disk();
  const auto& reminder = std::get<core::Message::SystemReminder>(disk[2].value).reminder;
  EXPECT_EQ(reminder.slug, "local_shell_shared");
  EXPECT_EQ(reminder.display_name, "Shared command mode");
  // Both entries carry the instant the caller took, not the time of their own append.
  EXPECT_EQ(reminder.emitted_at, slot_taken);
  EXPECT_EQ(std::get<core::Message::LocalCommand>(disk[1].value).emitted_at, slot_taken);
}

TEST_F(CallersTest, Prompt) {
  struct Row {
    const char* name;
    int failing_write;   // 0: none
    bool ok;
    std::vector<std::string> kinds;
    std::size_t queue_left;
    const char* logged;
  };
  const std::vector<Row> rows = {
      {"both persist", 0, true, {"notification", "state_update", "user"}, 0, nullptr},
      {"batch fails: queue intact, turn goes on", 1, true, {"state_update", "user"}, 1,
       "failed to persist notification batch message; leaving notification queue intact"},
      {"turn fails: batch stays, no part of the turn", 2, false, {"notification"}, 0,
       "failed to persist pre-user context and user message; aborting turn"},
  };
  for (const auto& row : rows) {
    std::filesystem::remove(history::log_path(dir_));
    state_->history_slots().messages->set({});
    base::log::Capture log;
    const auto drained = notification("job-1");
    auto queue = std::make_shared<InMemoryNotificationQueue>(std::vector<core::Notification>{drained});
    PromptPersistence prompt{{drained}, {core::Message{core::Message::StateUpdate{scratch("k"), {}}}}, users(0, 1)[0]};
    std::expected<void, std::string> result;
    {
      auto faulty = failing_log_write(row.failing_write);
      std::optional<base::ScopedFileSystem> scoped;
      if (row.failing_write) scoped.emplace(*faulty);
      result = block_on(persist_prompt_messages(tx(), queue, prompt));
    }
    EXPECT_EQ(result.has_value(), row.ok) << row.name;
    if (!result) {
      EXPECT_TRUE(result.error().starts_with("failed to persist user message: ")) << row.name;
    }
    EXPECT_EQ(kinds_in_memory(), row.kinds) << row.name;
    EXPECT_EQ(kinds_on_disk(), row.kinds) << row.name;
    EXPECT_EQ(queue->queued().size(), row.queue_left) << row.name;
    if (row.logged) {
      EXPECT_EQ(log.lines_with_message(row.logged).size(), 1u) << row.name;
    }
  }
}

class RecordingRunner final : public TurnRunner {
 public:
  explicit RecordingRunner(history::HistoryTx tx) : tx_(std::move(tx)) {}
  history::HistoryTx history_tx() const override { return tx_; }
  std::optional<usage::UsageSnapshot> prepare_append_usage(const std::vector<core::Message>&) override {
    ++prepared;
    return std::nullopt;
  }
  void finalize_append_result(const history::Result<void>& result) override { results.push_back(result.has_value()); }
  int prepared = 0;
  std::vector<bool> results;

 private:
  history::HistoryTx tx_;
};

core::SystemReminder lifecycle(core::SystemReminderReason reason) {
  return core::SystemReminder{"", "", "server back", std::move(reason), {}};
}

TEST_F(CallersTest, McpLifecycleReminder) {
  base::log::Capture log;
  auto runner = std::make_shared<RecordingRunner>(tx());
  const auto reconnected = lifecycle(core::KnownSystemReminderReason::McpServerReconnected{"fs"});

  EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(nullptr, reconnected, {}, {})), McpLifecycleReminderOutcome::dropped);
  EXPECT_EQ(log.lines_with_message("failed to build runner for MCP lifecycle reminder").size(), 1u);

  EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(runner, reconnected, {}, {})), McpLifecycleReminderOutcome::appended);
  ASSERT_EQ(kinds_on_disk(), std::vector<std::string>{"system_reminder"});
  EXPECT_EQ(std::get<core::Message::SystemReminder>(memory()[0].value).reminder.slug, "mcp-lifecycle");
  EXPECT_EQ(std::get<core::Message::SystemReminder>(memory()[0].value).reminder.display_name, "MCP Lifecycle");
  EXPECT_EQ(runner->results, std::vector<bool>{true});

  // The earlier notice is unconsumed (no user prompt since): dropped. After a prompt it is not.
  EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(runner, reconnected, memory(), {})),
            McpLifecycleReminderOutcome::suppressed_duplicate);
  EXPECT_EQ(memory().size(), 1u);
  auto consumed = memory();
  consumed.push_back(users(0, 1)[0]);
  const auto other_server = lifecycle(core::KnownSystemReminderReason::McpServerReconnected{"FS"});
  block_on(append_mcp_lifecycle_reminder(runner, other_server, memory(), {}));
  block_on(append_mcp_lifecycle_reminder(runner, reconnected, consumed, {}));
  EXPECT_EQ(memory().size(), 3u);

  // A failed append is reported to the runner, then warned about.
  {
    auto faulty = failing_log_write(1);
    base::ScopedFileSystem scoped(*faulty);
    EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(
                  runner, lifecycle(core::KnownSystemReminderReason::McpServerEnabled{"fs"}), {}, {})),
              McpLifecycleReminderOutcome::dropped);
  }
  EXPECT_EQ(runner->results, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(log.lines_with_message("failed to append MCP lifecycle reminder").size(), 1u);

  // Latched: nothing is appended, and the runner is not asked.
  state_->latch_durable_state_inconsistent();
  EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(
                runner, lifecycle(core::KnownSystemReminderReason::McpServerEnabled{"fs"}), {}, {})),
            McpLifecycleReminderOutcome::dropped);
  EXPECT_EQ(memory().size(), 3u);
  EXPECT_EQ(runner->prepared, 4);
  EXPECT_EQ(log.lines_with_message("dropping MCP lifecycle reminder because durable state is inconsistent").size(), 1u);
}

TEST(ReconnectNotice, Search) {
  const auto reminder = [](core::SystemReminderReason reason) {
    return core::Message{core::Message::SystemReminder{core::SystemReminder{"s", "d", "b", std::move(reason), {}}}};
  };
  const auto fs_back = reminder(core::KnownSystemReminderReason::McpServerReconnected{"fs"});
  const auto fs_enabled = reminder(core::KnownSystemReminderReason::McpServerEnabled{"fs"});
  const auto user = users(0, 1)[0];
  EXPECT_FALSE(has_unconsumed_reconnect_notice({}, {}, "fs"));
  EXPECT_TRUE(has_unconsumed_reconnect_notice({user, fs_back}, {}, "fs"));
  EXPECT_TRUE(has_unconsumed_reconnect_notice({}, {fs_back}, "fs"));
  EXPECT_FALSE(has_unconsumed_reconnect_notice({fs_enabled, user}, {fs_enabled}, "fs"));
  EXPECT_FALSE(has_unconsumed_reconnect_notice({fs_back}, {}, "Fs"));
}

TEST(ReconnectNotice, TheSuffixStartsAfterThePromptOrALaterBoundary) {
  const auto notice = [](std::string server) {
    return core::Message{core::Message::SystemReminder{
        core::SystemReminder{"s", "d", "b", core::KnownSystemReminderReason::McpServerReconnected{std::move(server)}, {}}}};
  };
  const core::Message a = notice("a");
  const core::Message b = notice("b");
  const core::Message user = users(0, 1)[0];
  const core::Message cleared{core::Message::ContextCleared{"execute", std::nullopt, {}}};
  using List = std::vector<core::Message>;
  struct Row {
    std::string_view label;
    List history;
    List suffix;
  };
  const Row rows[] = {
      {"no prompt, no boundary: everything", {a, b}, {a, b}},
      {"after the newest prompt", {a, user, b}, {b}},
      {"a prompt last: nothing", {a, user}, {}},
      {"a boundary after the prompt moves the start past it", {a, user, b, cleared, a}, {a}},
      {"a boundary before the prompt changes nothing", {cleared, a, user, b}, {b}},
      {"a boundary and no prompt", {a, cleared, b}, {b}},
      {"the boundary last: nothing", {user, a, cleared}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(history_suffix_after_last_user_prompt(row.history), row.suffix);
  }
}

TEST_F(CallersTest, StateDeltasAreAppliedOnlyAfterTheCommit) {
  base::log::Capture log;
  auto applier = std::make_shared<RecordingStateApplier>();
  {
    auto faulty = failing_log_write(1);
    base::ScopedFileSystem scoped(*faulty);
    EXPECT_FALSE(block_on(persist_agents_md_hit_ledger(tx(), applier, scratch("builtin.agents_md.hits"))));
  }
  {
    auto faulty = failing_log_write(1);
    base::ScopedFileSystem scoped(*faulty);
    block_on(persist_model_group_degradation(
        tx(), applier, ModelGroupDegradationTransition{scratch("builtin.model_groups.degraded"), "group g degraded"}));
  }
  EXPECT_TRUE(applier->applied().empty());
  EXPECT_TRUE(memory().empty());
  const auto ledger_warnings = log.lines_with_message("failed to persist agents-md hit ledger delta; live state unchanged");
  ASSERT_EQ(ledger_warnings.size(), 1u);
  EXPECT_NE(ledger_warnings[0].find("\"key\":\"builtin.agents_md.hits\""), std::string::npos);
  EXPECT_NE(ledger_warnings[0].find("\"err\":"), std::string::npos);
  EXPECT_EQ(log.lines_with_message("failed to persist model-group degradation transition after reload").size(), 1u);

  block_on(persist_model_group_degradation(tx(), applier, std::nullopt));
  EXPECT_TRUE(memory().empty());

  EXPECT_TRUE(block_on(persist_agents_md_hit_ledger(tx(), applier, scratch("builtin.agents_md.hits"))));
  block_on(persist_model_group_degradation(
      tx(), applier, ModelGroupDegradationTransition{scratch("builtin.model_groups.degraded"), "group g degraded"}));
  block_on(persist_model_group_degradation(
      tx(), applier, ModelGroupDegradationTransition{scratch("builtin.model_groups.degraded"), std::nullopt}));
  EXPECT_EQ(kinds_on_disk(), (std::vector<std::string>{"state_update", "system_reminder", "state_update", "state_update"}));
  const auto disk = on_disk();
  const auto& degraded = std::get<core::Message::SystemReminder>(disk[1].value).reminder;
  EXPECT_EQ(degraded.slug, "model-group-degraded");
  EXPECT_EQ(degraded.display_name, "Model group degraded");
  EXPECT_EQ(degraded.body, "group g degraded");
  EXPECT_EQ(applier->applied(), (std::vector<core::StateDelta>{scratch("builtin.agents_md.hits"),
                                                                scratch("builtin.model_groups.degraded"),
                                                                scratch("builtin.model_groups.degraded")}));
}

// Handles without state pass the gate of a latched session: the launch context's and the staged
// reload's. Handles with state are refused.
TEST_F(CallersTest, StatelessHandlesPassTheLatch) {
  state_->latch_durable_state_inconsistent();
  auto roots = std::make_shared<InMemoryRootConversationStore>();
  base::log::Capture log;
  EXPECT_TRUE(block_on(persist_staged_portable_transition(stateless_tx(), roots, users(0, 1)[0], "root-2")));
  EXPECT_EQ(roots->stored(), std::optional<std::string>("root-2"));
  EXPECT_EQ(log.lines_with_message("reload: durable portable transition committed before publication").size(), 1u);
  EXPECT_TRUE(block_on(persist_subagent_spawn(stateless_tx(), users(1, 1)[0])));
  EXPECT_TRUE(block_on(persist_subagent_admission(stateless_tx(), users(2, 2))));
  EXPECT_EQ(on_disk().size(), 4u);

  const auto refused = block_on(persist_subagent_spawn(tx(), users(4, 1)[0]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to persist subagent spawn: " + history::testing::kLatched);
  EXPECT_EQ(on_disk().size(), 4u);
}

TEST_F(CallersTest, FailureTexts) {
  auto roots = std::make_shared<InMemoryRootConversationStore>();
  auto faulty = failing_log_write(0);
  base::ScopedFileSystem scoped(*faulty);
  const auto portable = block_on(persist_staged_portable_transition(stateless_tx(), roots, users(0, 1)[0], "root-2"));
  const auto spawn = block_on(persist_subagent_spawn(stateless_tx(), users(0, 1)[0]));
  const auto admission = block_on(persist_subagent_admission(stateless_tx(), users(0, 2)));
  ASSERT_FALSE(portable);
  ASSERT_FALSE(spawn);
  ASSERT_FALSE(admission);
  EXPECT_TRUE(portable.error().starts_with("portable conversion: ")) << portable.error();
  EXPECT_TRUE(spawn.error().starts_with("failed to persist subagent spawn: ")) << spawn.error();
  EXPECT_TRUE(admission.error().starts_with("failed to persist subagent admission: ")) << admission.error();
  EXPECT_EQ(roots->stored(), std::nullopt);
  EXPECT_TRUE(memory().empty());
}

}  // namespace
}  // namespace ow::daemon::history_callers

// A reminder's way into the event stream and the durable history, over a real application
// state and its session log: the event of a reminder message, the drain of the pending daemon
// message queue, and the MCP lifecycle reminder with its queueing and duplicate suppression.
#include "daemon/system_reminders/events.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/system_reminders/mcp_lifecycle.hpp"

namespace ow::daemon::system_reminders {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;

core::Message reminder(std::string body) {
  return core::Message{core::Message::SystemReminder{core::SystemReminder{
      "parked", "Parked", std::move(body), core::KnownSystemReminderReason::ContextPressure{}, base::now_utc()}}};
}

std::string body_of(const core::Message& m) {
  const auto* r = std::get_if<core::Message::SystemReminder>(&m.value);
  return r ? r->reminder.body : std::string();
}

std::vector<std::string> bodies(const std::vector<core::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(body_of(m));
  return out;
}

// Runs `during` once, from the blocking pool, right after the first sync of the session log.
class OnFirstLogSync final : public history::testing::TrackingFileSystem {
 public:
  explicit OnFirstLogSync(std::function<void()> during) : during_(std::move(during)) {}

 protected:
  Action before(const Call&) override { return {}; }
  void synced(const Call& call) override {
    if (call.path.ends_with("/log.jsonl") && !fired_.exchange(true)) during_();
  }

 private:
  std::function<void()> during_;
  std::atomic<bool> fired_{false};
};

class ReminderDeliveryTest : public agent_loop::turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    serve_main_session_model();
  }
  state::PendingDaemonMessageQueue& queue() { return app_->session.pending_daemon_messages; }
  void drain() { block_on(drain_pending_daemon_messages(app_)); }
  void append(core::Message message) {
    ASSERT_TRUE(block_on(agent_loop::turn_runner_impl::append_message(runner_, std::move(message))));
  }
  void user_prompt() { append(core::Message{core::Message::User{"go", prompt_, core::MessageUserKind::human, {}}}); }
  // An assistant message whose one tool call has no result yet.
  void unanswered_call() {
    core::Message::Assistant a;
    a.prompt_id = prompt_;
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"call_1", "glob", nullptr, {}}});
    append(core::Message{std::move(a)});
  }
  McpLifecycleReminderOutcome lifecycle(std::string server, McpLifecycleTransition transition) {
    return block_on(append_mcp_lifecycle_reminder(app_, std::move(server), {}, transition));
  }
};

TEST_F(ReminderDeliveryTest, TheEventOfAReminderMessageCopiesItsFields) {
  EXPECT_FALSE(message_to_event(core::Message{core::Message::User{"hi", prompt_, core::MessageUserKind::human, {}}}));
  const core::Message message = reminder("mind the context");
  const std::optional<core::DaemonEvent> event = message_to_event(message);
  ASSERT_TRUE(event);
  const auto* fields = event->get_if<core::DaemonEvent::SystemReminder>();
  ASSERT_NE(fields, nullptr);
  const core::SystemReminder& r = std::get<core::Message::SystemReminder>(message.value).reminder;
  EXPECT_EQ(fields->slug, r.slug);
  EXPECT_EQ(fields->display_name, r.display_name);
  EXPECT_EQ(fields->body, r.body);
  EXPECT_EQ(fields->reason, r.reason);
  EXPECT_EQ(fields->emitted_at, r.emitted_at);
  EXPECT_FALSE(fields->subagent_handle);

  block_on(emit_system_reminder_event(runner_, message));
  const std::optional<core::DaemonEvent> sent = next_event();
  ASSERT_TRUE(sent);
  ASSERT_NE(sent->get_if<core::DaemonEvent::SystemReminder>(), nullptr);
  EXPECT_EQ(sent->get_if<core::DaemonEvent::SystemReminder>()->body, "mind the context");
}

TEST_F(ReminderDeliveryTest, AnEmptyQueueDrainsWithoutWriting) {
  const std::size_t before = on_disk().size();
  const std::size_t published = authority_->records().size();
  drain();
  EXPECT_EQ(on_disk().size(), before);
  EXPECT_EQ(authority_->records().size(), published);
}

TEST_F(ReminderDeliveryTest, AMessageQueuedDuringTheDrainStaysForTheNext) {
  queue().push_back(reminder("first"));
  queue().push_back(reminder("second"));
  OnFirstLogSync seam([&] { queue().push_back(reminder("third")); });
  {
    base::ScopedFileSystem installed(seam);
    drain();
  }
  EXPECT_EQ(bodies(on_disk()), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(bodies(memory()), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(bodies(queue().snapshot()), std::vector<std::string>{"third"});
  drain();
  EXPECT_EQ(bodies(on_disk()), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(queue().size(), 0u);
}

TEST_F(ReminderDeliveryTest, AFailedDrainKeepsEveryMessageQueued) {
  base::log::Capture log;
  queue().push_back(reminder("first"));
  queue().push_back(reminder("second"));
  const std::size_t before = on_disk().size();
  FaultyFileSystem faulty({FsFault{FsOp::write, "log.jsonl", 1}});
  {
    base::ScopedFileSystem installed(faulty);
    drain();
  }
  EXPECT_EQ(on_disk().size(), before);
  EXPECT_EQ(bodies(queue().snapshot()), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log.lines_with_message("failed to drain pending daemon message; remaining in queue").size(), 1u);
  drain();
  EXPECT_EQ(bodies(on_disk()), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ReminderDeliveryTest, ADrainThatCannotStartLeavesTheQueue) {
  base::log::Capture log;
  queue().push_back(reminder("kept"));
  const std::size_t before = on_disk().size();
  app_->models.providers.exchange(std::make_shared<const state::ProviderMap>());
  drain();
  EXPECT_EQ(log.lines_with_message("failed to build runner for pending daemon reminder drain").size(), 1u);

  app_->latch_durable_state_inconsistent();
  drain();
  EXPECT_EQ(log.lines_with_message("dropping pending daemon reminders because durable state is inconsistent").size(), 1u);
  EXPECT_EQ(bodies(queue().snapshot()), std::vector<std::string>{"kept"});
  EXPECT_EQ(on_disk().size(), before);
}

TEST_F(ReminderDeliveryTest, McpLifecycleBodies) {
  const std::vector<std::string> ab = {"a", "b"};
  struct Row {
    McpLifecycleTransition transition;
    std::vector<std::string> tools;
    std::string reason;
    std::string body;
  };
  const std::vector<Row> rows = {
      {McpLifecycleTransition::disabled, ab, "mcp_server_disabled",
       "MCP server 'x' has been disabled. Do not call tools: a, b. If you already called them, treat the results as "
       "unavailable."},
      {McpLifecycleTransition::disabled, {}, "mcp_server_disabled",
       "MCP server 'x' has been disabled. Do not call its tools. If you already called them, treat the results as "
       "unavailable."},
      {McpLifecycleTransition::enabled, ab, "mcp_server_enabled",
       "MCP server 'x' has been re-enabled. You may again call tools: a, b if needed."},
      {McpLifecycleTransition::reconnected, {}, "mcp_server_reconnected",
       "MCP server 'x' has reconnected after a transient outage. You may again call its tools if needed."},
      {McpLifecycleTransition::catalog_shrank, {"a"}, "mcp_server_catalog_shrank",
       "MCP server 'x' is still connected but no longer offers tools: a. Do not call them. If you already called "
       "them, treat the results as unavailable."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const core::SystemReminder r = mcp_lifecycle_reminder("x", row.tools, row.transition);
    EXPECT_EQ(r.slug, "mcp-lifecycle");
    EXPECT_EQ(r.display_name, "MCP Lifecycle");
    EXPECT_EQ(r.reason.tag(), row.reason);
    EXPECT_EQ(r.body, row.body);
  }
}

TEST_F(ReminderDeliveryTest, AReconnectNoticeIsWrittenOncePerPrompt) {
  user_prompt();
  EXPECT_EQ(lifecycle("fs", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::appended);
  EXPECT_EQ(lifecycle("fs", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::suppressed_duplicate);
  EXPECT_EQ(lifecycle("git", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::appended);
  user_prompt();
  EXPECT_EQ(lifecycle("fs", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::appended);
  // A notice still waiting in the queue counts as unconsumed too.
  unanswered_call();
  EXPECT_EQ(lifecycle("db", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::queued);
  EXPECT_EQ(lifecycle("db", McpLifecycleTransition::reconnected), McpLifecycleReminderOutcome::suppressed_duplicate);
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(ReminderDeliveryTest, AReminderWaitsWhileAToolCallLacksItsResult) {
  user_prompt();
  unanswered_call();
  const std::size_t before = on_disk().size();
  EXPECT_EQ(block_on(append_mcp_lifecycle_reminder(app_, "fs", {"read"}, McpLifecycleTransition::disabled)),
            McpLifecycleReminderOutcome::queued);
  EXPECT_EQ(on_disk().size(), before);
  ASSERT_EQ(queue().size(), 1u);
  core::Message::ToolResult answered;
  answered.prompt_id = prompt_;
  answered.results.push_back(core::ToolResult{"call_1", core::ToolResultContent::text("found"), false, {}, {}});
  append(core::Message{std::move(answered)});
  drain();
  const std::vector<core::Message> log = on_disk();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_TRUE(std::holds_alternative<core::Message::ToolResult>(log[before].value));
  EXPECT_EQ(body_of(log[before + 1]),
            "MCP server 'fs' has been disabled. Do not call tools: read. If you already called them, treat the results "
            "as unavailable.");
  EXPECT_EQ(queue().size(), 0u);
}

TEST_F(ReminderDeliveryTest, LatchedStateDropsEveryReminder) {
  base::log::Capture log;
  unanswered_call();
  app_->latch_durable_state_inconsistent();
  for (const auto transition : {McpLifecycleTransition::enabled, McpLifecycleTransition::disabled,
                                McpLifecycleTransition::reconnected, McpLifecycleTransition::catalog_shrank}) {
    EXPECT_EQ(lifecycle("fs", transition), McpLifecycleReminderOutcome::dropped);
  }
  EXPECT_EQ(queue().size(), 0u);
  EXPECT_EQ(log.lines_with_message("dropping MCP lifecycle reminder because durable state is inconsistent").size(), 4u);
}

}  // namespace
}  // namespace ow::daemon::system_reminders

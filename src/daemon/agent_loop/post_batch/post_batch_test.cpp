// The post-batch step: deferred items persisted, applied and emitted in order, the nudges and
// permission reminders after a batch, a sub-agent's wrap-up admission and its context backstop.
#include "daemon/agent_loop/post_batch/post_batch.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/post_batch/testing/post_batch_fixture.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/mcp_lifecycle.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using testing::item;
using testing::PostBatchTest;
using testing::ScriptedCompaction;
using testing::ScriptedSubject;
using testing::scratch;
using testing::shape;
using testing::slug_of;
using Use = core::ContentBlock::ToolUse;

TEST_F(PostBatchTest, DeferredItemsArePersistedThenAppliedThenEmittedInTheirOrder) {
  const std::size_t before = on_disk().size();
  core::ToolResult result;
  result.tool_use_id = "c1";
  result.content = core::ToolResultContent::text("done");
  state_.results.push_back(result);
  state_.deferred.push_back(item("first", {}, "first"));
  state_.deferred.push_back(item("second", {scratch("second-latch")}, "second"));
  state_.deferred.push_back(item(std::nullopt, {}, "event-only"));
  state_.permission_notices = {{"shell_exec", "mind the rule"}, {"shell_exec", "mind the rule"}, {"file_read", "other"}};

  ASSERT_TRUE(run(runner_));
  const std::vector<std::string> expected = {"tool_result",       "first", "second", "state_update:second-latch",
                                             "permission-rule:shell_exec", "permission-rule:file_read"};
  EXPECT_EQ(tail(shape(on_disk()), before), expected);
  EXPECT_EQ(tail(shape(memory()), before), expected);
  EXPECT_EQ(reminder_events(), (std::vector<std::string>{"first", "second", "event-only", "permission-rule:shell_exec",
                                                         "permission-rule:file_read"}));
  EXPECT_TRUE(app_->session.session_state.get().session_scratch.contains("second-latch"));
  const std::vector<core::Message> log = on_disk();
  const core::Message& rule = log.back();
  EXPECT_EQ(std::get<core::Message::SystemReminder>(rule.value).reminder.body, "other");
  EXPECT_EQ(std::get<core::Message::SystemReminder>(rule.value).reminder.display_name, "Permission rule message");
  EXPECT_EQ(drain_->drained, 1);
  EXPECT_EQ(frame_.history_rewind_checkpoint, memory().size()) << "the reasoning-loop checkpoint is reset last";
}

// An MCP change during the batch could not be written between the call and its result; the
// step writes it right after the batch's results, before the next request is assembled.
TEST_F(PostBatchTest, AReminderParkedDuringTheBatchFollowsItsResults) {
  serve_main_session_model();
  services_.daemon_messages = session_pending_daemon_messages();

  const std::size_t before = on_disk().size();
  core::Message::Assistant asked;
  asked.prompt_id = prompt_;
  asked.blocks.push_back(core::ContentBlock{Use{"c1", "glob", rl::Json(nullptr), std::nullopt}});
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, core::Message{std::move(asked)})));
  EXPECT_EQ(block_on(system_reminders::append_mcp_lifecycle_reminder(app_, "fs", {},
                                                                     system_reminders::McpLifecycleTransition::disabled)),
            system_reminders::McpLifecycleReminderOutcome::queued);

  core::ToolResult result;
  result.tool_use_id = "c1";
  result.content = core::ToolResultContent::text("a.txt");
  state_.results.push_back(result);
  state_.continue_loop = true;
  ASSERT_TRUE(run(runner_, {Use{"c1", "glob", rl::Json(nullptr), std::nullopt}}));
  EXPECT_EQ(tail(shape(on_disk()), before), (std::vector<std::string>{"other", "tool_result", "mcp-lifecycle"}));
  EXPECT_EQ(app_->session.pending_daemon_messages.size(), 0u);
}

TEST_F(PostBatchTest, ASubagentBatchLeavesTheSessionQueueAlone) {
  state_.continue_loop = true;
  ASSERT_TRUE(run(subagent_runner("a1")));
  EXPECT_EQ(drain_->drained, 0);
}

TEST_F(PostBatchTest, AFailedReminderPersistEndsTheTurnAndLeavesLaterItemsUnprocessed) {
  const std::size_t before = on_disk().size();
  state_.deferred.push_back(item("kept", {}, "kept"));
  state_.deferred.push_back(item("lost", {scratch("never-applied")}, "lost"));
  state_.deferred.push_back(item("after", {scratch("after-latch")}, "after"));
  frame_.history_rewind_checkpoint = 7;

  // The second fsync of the log itself; the usage side file's temporaries do not count.
  FaultyFileSystem seam({{FsOp::fsync, "/log.jsonl", 2, EIO}});
  std::expected<void, TurnError> done;
  {
    base::ScopedFileSystem installed(seam);
    done = run(runner_);
  }
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("failed to persist deferred reminder: "), std::string::npos)
      << done.error().display();
  EXPECT_EQ(tail(shape(on_disk()), before), std::vector<std::string>{"kept"});
  EXPECT_EQ(reminder_events(), std::vector<std::string>{"kept"});
  const auto pad = app_->session.session_state.get().session_scratch;
  EXPECT_FALSE(pad.contains("never-applied"));
  EXPECT_FALSE(pad.contains("after-latch"));
  EXPECT_EQ(drain_->drained, 0);
  EXPECT_EQ(frame_.history_rewind_checkpoint, std::optional<std::size_t>(7));
}

// Three batches in which shell_exec failed; the loop ends after the third only in one row.
TEST_F(PostBatchTest, NudgesNeedTheLoopToGoOnWhilePermissionRemindersAlwaysCome) {
  for (const bool continue_loop : {true, false}) {
    SCOPED_TRACE(continue_loop ? "loop goes on" : "loop ended");
    runner_ = main_runner();
    drain_->drained = 0;
    const std::size_t before = on_disk().size();
    for (int batch = 0; batch < 3; ++batch) {
      state_ = tool_batch::ToolBatchState{};
      state_.continue_loop = continue_loop;
      state_.batch_summary["shell_exec"] = turn_runner::ToolBatchOutcome{true, false};
      state_.permission_notices = {{"shell_exec", "rule"}, {"shell_exec", "rule"}};
      ASSERT_TRUE(run(runner_, {Use{"c", "shell_exec", rl::Json(nullptr), std::nullopt}}));
    }
    const std::string rule = "permission-rule:shell_exec";
    // The nudge of the third failed batch comes before that batch's permission reminder.
    const std::vector<std::string> expected =
        continue_loop ? std::vector<std::string>{rule, rule, "consecutive_tool_failures", rule}
                      : std::vector<std::string>{rule, rule, rule};
    EXPECT_EQ(tail(shape(on_disk()), before), expected);
    EXPECT_EQ(drain_->drained, 3);
    (void)reminder_events();
  }
}

TEST_F(PostBatchTest, ASubagentAtItsCapIsAdmittedOneWrapUpAfterTheBatch) {
  struct Row {
    std::string name;
    bool subagent;
    bool continue_loop;
    std::uint64_t iteration;
    bool spent_before;
    bool admitted;
  };
  const Row rows[] = {
      {"sub-agent at the cap", true, true, 5, false, true},
      {"already spent this turn", true, true, 5, true, false},
      {"below the cap", true, true, 4, false, false},
      {"the loop ended", true, false, 5, false, false},
      {"main session", false, true, 5, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    frame_ = TurnLoopFrame{};
    frame_.compaction = strategy_;
    frame_.max_tool_turns = 5;
    frame_.exit_tool_name = "exit_tool";
    frame_.retry.iteration = row.iteration;
    frame_.wrap_up.wrap_up_spent = row.spent_before;
    state_ = tool_batch::ToolBatchState{};
    state_.continue_loop = row.continue_loop;
    base::log::Capture log;
    ASSERT_TRUE(run(row.subagent ? subagent_runner("h1") : main_runner()));
    EXPECT_EQ(frame_.wrap_up.wrap_up_admitted, row.admitted);
    EXPECT_EQ(frame_.wrap_up.force_exit_tool, row.admitted);
    EXPECT_EQ(frame_.retry.iteration, row.admitted ? 4u : row.iteration);
    const auto lines = log.lines_with_message("iteration budget exhausted; admitting one forced exit_tool wrap-up request");
    ASSERT_EQ(lines.size(), row.admitted ? 1u : 0u);
    if (row.admitted) {
      EXPECT_NE(lines[0].find("\"post_batch\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
    }
  }
}

// A sub-agent on a 100-token window with a 0.5 threshold: the provider fires from 50 tokens,
// the estimate from 55.
TEST_F(PostBatchTest, TheSubagentBackstopRecoversOrEndsTheTurn) {
  struct Row {
    std::string name;
    bool subagent = true;
    std::vector<std::string> calls = {"file_read"};
    float threshold = 0.5F;
    std::uint64_t overhead = 0;
    std::optional<std::uint32_t> input_tokens;
    bool has_subject = true;
    // What the compaction leaves: the overhead and the usage.
    std::uint64_t overhead_after = 0;
    std::uint32_t input_after = 0;
    std::size_t runs = 0;
    bool ends_turn = false;
    bool inflated = false;
  };
  const Row rows[] = {
      {.name = "over by the estimate, but the main session", .subagent = false, .threshold = 0.1F, .overhead = 20},
      {.name = "progress_update in the batch", .calls = {"file_read", "progress_update"}, .threshold = 0.1F, .overhead = 20},
      {.name = "the exit tool in the batch", .calls = {"exit_tool"}, .threshold = 0.1F, .overhead = 20},
      {.name = "no tool calls", .calls = {}, .threshold = 0.1F, .overhead = 20},
      {.name = "under both", .overhead = 20, .input_tokens = 40},
      {.name = "provider alone at exactly four times the estimate", .overhead = 20, .input_tokens = 80, .inflated = true},
      {.name = "an estimate of 0 counts as 1", .overhead = 0, .input_tokens = 50, .inflated = true},
      {.name = "provider alone below four times compacts and recovers",
       .overhead = 20, .input_tokens = 79, .overhead_after = 20, .input_after = 10, .runs = 1},
      {.name = "the estimate compacts and recovers", .threshold = 0.1F, .overhead = 20, .runs = 1},
      {.name = "no subject: still over", .threshold = 0.1F, .overhead = 20, .has_subject = false, .ends_turn = true},
      {.name = "the compaction does not help",
       .threshold = 0.1F, .overhead = 20, .overhead_after = 20, .runs = 1, .ends_turn = true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)reminder_events();
    auto runner = row.subagent ? subagent_runner("h1") : main_runner();
    runner->model.model.context_window = 100;
    runner->model.model.compaction_threshold = row.threshold;
    if (row.input_tokens) runner->attempt.last_usage->set(usage::UsageSnapshot{*row.input_tokens, 0, {}, {}, {}});
    frame_ = TurnLoopFrame{};
    frame_.compaction = strategy_;
    frame_.exit_tool_name = "exit_tool";
    frame_.retry.overhead_calibration = row.overhead;
    compaction_ = std::make_shared<ScriptedCompaction>();
    if (row.has_subject) compaction_->subject = std::make_shared<ScriptedSubject>();
    compaction_->on_run = [&, runner] {
      frame_.retry.overhead_calibration = row.overhead_after;
      runner->attempt.last_usage->set(usage::UsageSnapshot{row.input_after, 0, {}, {}, {}});
    };
    services_.compaction.compaction = compaction_;
    state_ = tool_batch::ToolBatchState{};
    state_.deferred.push_back(item("deferred", {}, "deferred"));
    std::vector<Use> calls;
    for (const std::string& name : row.calls) calls.push_back(Use{"id-" + name, name, rl::Json(nullptr), std::nullopt});

    base::log::Capture log;
    const auto done = run(runner, calls);
    EXPECT_EQ(compaction_->runs(), row.runs);
    EXPECT_EQ(log.lines_with_message("suspected inflated provider usage accounting").size(), row.inflated ? 1u : 0u);
    const bool deferred_processed = std::ranges::any_of(
        runner->emitter.conversation->get(), [](const core::Message& m) { return slug_of(m) == "deferred"; });
    if (!row.ends_turn) {
      EXPECT_TRUE(done) << done.error().display();
      EXPECT_TRUE(deferred_processed);
      continue;
    }
    ASSERT_FALSE(done);
    core::ProviderUpstreamErrorMetadata upstream;
    upstream.phase = core::ProviderErrorPhase::local_pre_send_guard;
    const core::ProviderError error{core::ProviderError::ContextTooLarge{upstream}};
    EXPECT_EQ(done.error(), TurnError::provider(error));
    EXPECT_FALSE(deferred_processed) << "the batch's deferred items are not processed";
    bool model_error = false;
    while (auto event = next_event()) {
      if (const auto* e = event->get_if<core::DaemonEvent::ModelError>()) {
        model_error = true;
        EXPECT_EQ(e->error, error);
        EXPECT_EQ(e->subagent_handle, std::optional<std::string>("h1"));
        EXPECT_EQ(e->prompt_id, prompt_);
      }
    }
    EXPECT_TRUE(model_error);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::post_batch

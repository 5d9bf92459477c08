// The batch guards across batches of one turn: the no-progress stops, the context budget's
// stubs and the sub-agent's exit tool; and the context-clearing hand-off.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/agent_loop/tool_batch/batch_guards.hpp"
#include "daemon/agent_loop/tool_batch/terminal_actions.hpp"
#include "daemon/agent_loop/tool_batch/testing/tool_batch_test_support.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using testing::use;

constexpr std::string_view kBudgetStub = "[context budget exceeded \u2014 tool execution deferred]";

class BatchGuardsTest : public testing::ToolBatchTest {
 protected:
  // The error of the model_error the stop emitted.
  std::optional<core::ProviderError> stop_error() {
    const auto errors = of<core::DaemonEvent::ModelError>(drain_events());
    if (errors.size() != 1) return std::nullopt;
    return errors[0].error;
  }
  static std::string message_of(const core::ProviderError& error) {
    const auto* other = std::get_if<core::ProviderError::Other>(&error.v);
    return other ? other->message : std::string("<not other>");
  }
};

TEST_F(BatchGuardsTest, RepeatedFailuresStopTheTurnInTheThirdBatch) {
  struct Row {
    std::string_view label;
    testing::ScriptToolOptions tool;
    // The input of batch n.
    std::function<boost::json::object(int)> input;
    std::string stop;
  };
  const Row rows[] = {
      {"the same failing call", {.name = "probe", .output = core::ToolOutput::error("nope")},
       [](int) { return boost::json::object{{"a", 1}}; },
       "no-progress: tool 'probe' failed with identical arguments in 3 consecutive tool batches"},
      {"input validation refusing different inputs",
       {.name = "strict", .schema = boost::json::parse(R"({"type":"object","required":["x"]})")},
       [](int n) { return boost::json::object{{"y", n}}; },
       "no-progress: tool 'strict' failed input validation in 3 consecutive tool batches; the model cannot produce "
       "valid input for this tool"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    frame_ = TurnLoopFrame{};
    tools_.clear();
    script_tool(row.tool);
    for (int n = 1; n <= 2; ++n) {
      ToolBatchOutcome outcome = run_batch({use("c" + std::to_string(n), row.tool.name, row.input(n))});
      ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v)) << n;
    }
    drain_events();
    ToolBatchOutcome outcome = run_batch({use("c3", row.tool.name, row.input(3))});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::TurnEnded>(outcome.v));
    auto error = stop_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(message_of(*error), row.stop);
    EXPECT_EQ(flushed_results().size(), 1u);
  }
}

TEST_F(BatchGuardsTest, AFailureOfAToolThatBypassesValidationCountsAsValidationOnlyWhenRefused) {
  // The output reads like an invalid-input refusal, but the tool checks its own input.
  script_tool({.name = "mcp_tool", .output = core::ToolOutput::error("mcp_tool invalid input: bad"), .bypass = true});
  for (int n = 1; n <= 3; ++n) {
    ToolBatchOutcome outcome = run_batch({use("c" + std::to_string(n), "mcp_tool", boost::json::object{{"n", n}})});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v)) << n;
  }
  EXPECT_EQ(runner_->loop.no_progress.validation_failures("mcp_tool"), 0u);
}

TEST_F(BatchGuardsTest, AToolBatchedWithOthersThreeTimesStopsTheTurn) {
  script_tool({.name = "solo", .exclusive = true});
  script_tool({.name = "probe"});
  for (int n = 1; n <= 2; ++n) {
    ToolBatchOutcome outcome = run_batch({use("a" + std::to_string(n), "solo"), use("b" + std::to_string(n), "probe")});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v)) << n;
  }
  drain_events();
  ToolBatchOutcome outcome = run_batch({use("a3", "solo"), use("a4", "solo"), use("b3", "probe")});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::TurnEnded>(outcome.v));
  auto error = stop_error();
  ASSERT_TRUE(error);
  EXPECT_EQ(message_of(*error),
            "no-progress: tool 'solo' rejected 3 consecutive times because it was batched with other tool calls; this "
            "tool must be issued by itself");
}

TEST_F(BatchGuardsTest, TheContextBudgetDefersTheRestOfTheBatch) {
  const std::string big(4000, 'x');
  script_tool({.name = "probe", .output = core::ToolOutput::success(big)});
  struct Row {
    std::optional<std::uint32_t> window;
    bool stubbed;
  };
  const Row rows[] = {{200, true}, {0, false}, {std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.window ? std::to_string(*row.window) : "unknown");
    fresh_turn();
    runner_->model.model.context_window = row.window;
    ToolBatchOutcome outcome = run_batch({use("c1", "probe"), use("c2", "probe"), use("c3", "probe")});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
    if (row.stubbed) {
      EXPECT_TRUE(state_.results.empty());
      const auto flushed = flushed_results();
      ASSERT_EQ(flushed.size(), 3u);
      EXPECT_EQ(text(flushed[0]), big);
      EXPECT_EQ(text(flushed[1]), kBudgetStub);
      EXPECT_EQ(text(flushed[2]), kBudgetStub);
    } else {
      EXPECT_EQ(result_texts(), (std::vector<std::string>{big, big, big}));
    }
  }
}

TEST_F(BatchGuardsTest, AFailingExitToolGetsTwoCorrectiveRetriesThenEndsTheLoop) {
  script_tool({.name = "exit_tool", .output = core::ToolOutput::error("unrecognized exit status 'maybe'")});
  runner_->identity.subagent_handle = "sub-1";
  frame_.exit_tool_name = "exit_tool";
  // Each retry differs, so the identical-failure stop stays out of the way.
  auto input = [](int n) { return boost::json::object{{"status", "maybe-" + std::to_string(n)}, {"result", "the findings"}}; };
  for (std::uint64_t retry = 1; retry <= 2; ++retry) {
    ToolBatchOutcome outcome = run_batch({use("e" + std::to_string(retry), "exit_tool", input(static_cast<int>(retry)))});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v)) << retry;
    EXPECT_EQ(frame_.pending_corrective_retries, retry);
    EXPECT_TRUE(frame_.wrap_up.force_exit_tool);
    EXPECT_FALSE(state_.continue_loop);
  }
  // The third failure only complained of its status: the exit is salvaged and the loop ends.
  base::log::Capture logs;
  ToolBatchOutcome outcome = run_batch({use("e3", "exit_tool", input(3))});
  ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Stop>(outcome.v));
  const auto exhausted = logs.lines_with_message("exit_tool returned an error after corrective retry budget was exhausted");
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_NE(exhausted[0].find("\"salvaged\":true"), std::string::npos) << exhausted[0];
  const auto flushed = flushed_results();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(text(flushed[0]),
            "[salvaged nonconforming exit: declared status not recognized by the runtime]\n"
            "status: maybe-3\nresult: the findings");
  EXPECT_EQ(flushed[0].is_error, false);
}

class HandoffTest : public testing::ToolBatchTest {};

TEST_F(HandoffTest, AHandoffWhoseReferencesFailLeavesHistoryUnchanged) {
  const auto before = on_disk();
  core::ToolTerminalAction::ContextClearingHandoff handoff{"nowhere", tmp_ / "plan.md", "do it", {}, std::nullopt};
  std::vector<core::ToolResult> answered{core::ToolResult{"h1", core::ToolResultContent::text("Plan approved."), false, {}, {}}};
  auto applied = block_on(apply_tool_terminal_action(runner_, handoff, answered));
  ASSERT_FALSE(applied);
  const auto errors = of<core::DaemonEvent::ModelError>(drain_events());
  ASSERT_EQ(errors.size(), 1u);
  const auto* other = std::get_if<core::ProviderError::Other>(&errors[0].error.v);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code, kContextClearFailedCode);
  EXPECT_EQ(other->message, "failed to resolve plan handoff skill references: target facet 'nowhere' is not registered");
  // The failure's terminal outcome is the only record the failed hand-off leaves.
  std::vector<core::Message> after = on_disk();
  std::erase_if(after, [](const core::Message& m) { return std::holds_alternative<core::Message::TurnOutcomeV1>(m.value); });
  EXPECT_EQ(after, before);
}

TEST_F(HandoffTest, ASuccessfulHandoffStartsTheNewContextWithThePlan) {
  std::shared_ptr<const services::FacetRegistry> facets =
      std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{{.name = "execute"}});
  app_->services.facet_registry.exchange(facets);
  const core::PromptId old_prompt = runner_->identity.prompt_id;
  // A skill the plan named, as the approval resolved it for the continuation's prompt.
  const core::PromptId next = core::PromptId::new_v7();
  core::SystemReminder reminder;
  reminder.slug = "skill-ref:lint";
  reminder.body = "Run the linter.";
  reminder.reason = core::KnownSystemReminderReason::SkillReference{"lint", next};
  const std::string key = prompt::skill_scratch_key("lint");
  std::optional<core::StateDelta> scratch = prompt::skill_scratch_write("lint", "Run the linter.");
  ASSERT_TRUE(scratch.has_value());
  core::ToolTerminalAction::ContextClearingHandoff handoff{
      "execute", tmp_ / "plan.md", "build the thing", {{reminder, scratch}}, next};
  const std::vector<core::ToolResult> answered{
      core::ToolResult{"h1", core::ToolResultContent::text("Plan approved. Clearing context."), false, {}, {}}};
  auto applied = block_on(apply_tool_terminal_action(runner_, handoff, answered));
  ASSERT_TRUE(applied) << applied.error().display();
  const auto history = on_disk();
  auto at = std::find_if(history.begin(), history.end(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::ContextCleared>(m.value);
  });
  ASSERT_NE(at, history.end());
  // The old context ends with what the calls answered, not with a cancellation.
  ASSERT_NE(at, history.begin());
  const auto* results = std::get_if<core::Message::ToolResult>(&(at - 1)->value);
  ASSERT_TRUE(results);
  EXPECT_EQ(results->results, answered);
  EXPECT_EQ(results->prompt_id, old_prompt);
  EXPECT_EQ(std::get<core::Message::ContextCleared>(at->value).facet, "execute");
  // Cleared, the skill's instructions, its scratch record, then the continuation.
  ASSERT_GE(history.end() - at, 4);
  const auto* carried = std::get_if<core::Message::SystemReminder>(&(at + 1)->value);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->reminder, reminder);
  const auto* update = std::get_if<core::Message::StateUpdate>(&(at + 2)->value);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->delta, *scratch);
  const auto* user = std::get_if<core::Message::User>(&(at + 3)->value);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->content, "build the thing");
  EXPECT_EQ(user->prompt_id, next);
  EXPECT_NE(user->prompt_id, old_prompt);
  EXPECT_EQ(runner_->identity.prompt_id, user->prompt_id);
  EXPECT_TRUE(app_->session.session_state.with(
      [&](const core::DurableSessionState& s) { return s.session_scratch.contains(key); }))
      << "the skill's scratch record is applied, not only written";
  const auto events = drain_events();
  const auto starts = of<core::DaemonEvent::MessageStart>(events);
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back().prompt_id, user->prompt_id);
  EXPECT_EQ(of<core::DaemonEvent::ContextCleared>(events).size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch

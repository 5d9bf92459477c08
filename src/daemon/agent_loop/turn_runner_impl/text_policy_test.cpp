#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "cli/tui/surface/assistant_segment.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/agent_loop/helpers.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl::text_policy {
namespace {

core::CurrentGoal goal(std::uint32_t continuations, core::GoalLifecycle lifecycle = core::GoalLifecycleKnown::active) {
  core::CurrentGoal g;
  g.id = core::GoalId("g-1");
  g.lifecycle = lifecycle;
  g.summary = "ship it";
  g.file = {"/p/goal.md", "goal.md"};
  g.continuation_count = continuations;
  return g;
}

// The interface recognises a turn canceled before any output by this text and keeps its own
// copy; the two must not drift.
TEST(TurnTexts, CancelledTextMatchesTheInterfaceCopy) {
  EXPECT_EQ(cancelled_no_output_give_up_text(), ow::cli::tui::kCanceledBeforeOutput);
}

// Every fixed text of a turn, byte for byte: clients and tests recognise them by value.
TEST(TurnTexts, EveryFixedText) {
  const std::string pick_up =
      "Pick up from the current conversation state and make the next useful progress toward this goal. If the goal "
      "is now finished or blocked, call ";
  struct Row {
    std::string name;
    std::string got;
    std::string want;
  };
  const Row rows[] = {
      {"output loop", output_loop_give_up_text(),
       "I wasn't able to complete a visible response because the assistant output repeated without making progress. "
       "Please try sending your message again or rephrasing it."},
      {"tool markup", tool_markup_give_up_text(),
       "I couldn't make a tool call because the assistant kept writing tool-call markup as text. Please try sending "
       "your message again or rephrasing it."},
      {"empty response", empty_response_give_up_text(),
       "I wasn't able to produce a visible response after multiple attempts. Please try sending your message again or "
       "rephrasing it."},
      {"reasoning loop", reasoning_loop_give_up_text(),
       "I wasn't able to complete a visible response because the model remained stuck in a reasoning loop. Please try "
       "sending your message again or rephrasing it."},
      {"cancelled, one l", cancelled_no_output_give_up_text(), "Turn canceled before it produced any visible output."},
      {"empty continuation", empty_response_continuation_text(),
       "Your previous response produced no visible output. Respond with visible text content. Every turn must end with "
       "assistant text."},
      {"stream lifetime", stream_lifetime_continuation_text(),
       "Your previous response was truncated because it reached the maximum stream duration limit. Continue from where "
       "you left off."},
      {"default refusal", default_refusal_note_text(), "The model declined to respond to this request."},
      {"refusal without reason", refusal_text(std::nullopt), "The model declined to respond to this request."},
      {"empty reason is absent", refusal_text(""), "The model declined to respond to this request."},
      {"refusal with reason", refusal_text("policy"), "The model declined to respond to this request. Reason: policy"},
      {"nudge generic", reasoning_loop_nudge_text(0, 0, 1),
       "Your previous response was stuck in a reasoning loop \u2014 you produced repeated reasoning without any visible "
       "text or tool calls. Respond now with visible text content or a tool call. Do not repeat the same reasoning."},
      {"nudge opaque, second detection", reasoning_loop_nudge_text(3, 3, 2),
       "Your previous response was stuck in a reasoning loop \u2014 the OpenAI Responses API returned repeated opaque "
       "reasoning items without any visible text or tool calls. Respond now with visible text content or a tool call. "
       "Do not repeat the same reasoning items. Reasoning-loop detection 2 for this turn."},
      {"nudge mixed items", reasoning_loop_nudge_text(2, 3, 0),
       "Your previous response was stuck in a reasoning loop \u2014 you produced repeated reasoning without any visible "
       "text or tool calls. Respond now with visible text content or a tool call. Do not repeat the same reasoning."},
      {"escalation", reasoning_loop_turn_escalation_text(4),
       "extended reasoning stalled 4 times in this turn \u2014 recovery retried automatically; if this repeats, switch "
       "models or simplify the request"},
      {"interrupt", subagent_reasoning_interrupt_text_with_turn_count(2, 6, true, 3, ""),
       "Extended reasoning produced no visible output. Stop analyzing: call `exit_tool` with your best available "
       "result now, or make a tool call. Do not continue open-ended reasoning. Interrupt round 2 of 6. Reasoning-loop "
       "detection 3 for this turn."},
      {"interrupt prefixed, no detections", subagent_reasoning_interrupt_text_with_turn_count(1, 6, false, 5, "x_"),
       "Extended reasoning produced no visible output. Stop analyzing: call `x_exit_tool` with your best available "
       "result now, or make a tool call. Do not continue open-ended reasoning. Interrupt round 1 of 6."},
      {"goal continuation, last one", goal_continuation_text(goal(9), 10, "p_"),
       "Continue working toward the saved session goal. This is an automatic Goal Driver reiteration, not a new human "
       "instruction.\n\nGoal: ship it\nGoal file: goal.md\nContinuation: 10/10\nRemaining automatic continuations "
       "after this one: 0\n\n" +
           pick_up +
           "p_complete_goal or p_block_goal instead of continuing indefinitely.\n\nEnding your turn does not return "
           "control to the user while this goal is active. If background jobs are in flight and no other useful work "
           "remains, wait for them with p_job_block using wait_seconds: 600 and timeout_seconds: 900. If p_job_block "
           "reports that a job is still running, block again."},
      {"goal resume", goal_resume_continuation_text(goal(1), ""),
       "The saved session goal was resumed at the operator's request. This is an automatic Goal Driver re-entry after "
       "the resume, not a new human instruction.\n\nGoal: ship it\nGoal file: goal.md\n\n" +
           pick_up + "complete_goal or block_goal instead of continuing indefinitely."},
      {"goal agent resume", goal_agent_resume_continuation_text(goal(1), 1, 2, 5, 10),
       "The saved session goal was blocked, and this session's agent resumed it within its bounded agent-resume "
       "allowance (resume 1 of 2). This is an automatic Goal Driver re-entry after the resume, not a new human "
       "instruction. The resume spent one goal continuation (continuation 5 of 10); it did not reset the continuation "
       "budget. When the allowance or budget runs out, only the operator can resume the goal with `/goal resume`.\n\n"
       "Goal: ship it\nGoal file: goal.md\n\n" +
           pick_up + "complete_goal or block_goal instead of continuing indefinitely."},
      {"cancelled tool result", std::string(core::kCancelledToolResultText), "tool execution cancelled by user"},
      {"live display clip", std::string(helpers::kLiveDisplayClipMarker), "\n\n[tool output clipped for live display]"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.name;
}

TEST(TurnTexts, DeclineReasons) {
  struct Row {
    std::optional<core::CurrentGoal> goal;
    std::uint64_t max;
    bool live_jobs;
    std::optional<std::string_view> label;
  };
  for (const Row& row : {Row{std::nullopt, 10, false, "goal_absent"},
                         Row{goal(0, core::GoalLifecycleKnown::blocked), 10, false, "lifecycle_not_active"},
                         Row{goal(0), 0, false, "fuel_exhausted"}, Row{goal(10), 10, false, "fuel_exhausted"},
                         Row{goal(3), 10, true, "deferred_live_jobs"}, Row{goal(9), 10, false, std::nullopt}}) {
    auto reason = decline_reason(row.goal, row.max, row.live_jobs);
    ASSERT_EQ(reason.has_value(), row.label.has_value());
    if (reason) {
      EXPECT_EQ(reason->label(), *row.label);
    }
  }
  base::log::Capture logs;
  log_decline(*decline_reason(goal(0, core::GoalLifecycleKnown::blocked), 10, false));
  const auto lines = logs.lines_with_message("goal continuation declined");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"lifecycle\":\"blocked\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"goal_id\":\"g-1\""), std::string::npos) << lines[0];
}

TEST(TurnTexts, SubstantiveVisibleText) {
  struct Row {
    bool harness;
    std::string text;
    bool substantive;
  };
  for (const Row& row : {Row{false, "done", true}, Row{true, "done", false}, Row{false, " \n\t ", false},
                         Row{false, "  " + empty_response_give_up_text() + "\n", false},
                         Row{false, reasoning_loop_give_up_text(), false},
                         Row{false, cancelled_no_output_give_up_text(), true}}) {
    EXPECT_EQ(is_substantive_visible_text(row.harness, row.text), row.substantive) << row.text;
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl::text_policy

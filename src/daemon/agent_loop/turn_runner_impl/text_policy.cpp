#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl::text_policy {
namespace {

constexpr std::string_view kTextPolicyTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::text_policy";
constexpr std::string_view kDetectionSuffix = " Reasoning-loop detection {} for this turn.";
constexpr std::string_view kPickUp =
    "Pick up from the current conversation state and make the next useful progress toward this goal. If the goal is "
    "now finished or blocked, call {} or {} instead of continuing indefinitely.";

}  // namespace

std::string output_loop_give_up_text() {
  return "I wasn't able to complete a visible response because the assistant output repeated without making "
         "progress. Please try sending your message again or rephrasing it.";
}

std::string tool_markup_give_up_text() {
  return "I couldn't make a tool call because the assistant kept writing tool-call markup as text. Please try "
         "sending your message again or rephrasing it.";
}

std::string empty_response_give_up_text() {
  return "I wasn't able to produce a visible response after multiple attempts. Please try sending your message "
         "again or rephrasing it.";
}

std::string reasoning_loop_give_up_text() {
  return "I wasn't able to complete a visible response because the model remained stuck in a reasoning loop. Please "
         "try sending your message again or rephrasing it.";
}

std::string cancelled_no_output_give_up_text() { return "Turn canceled before it produced any visible output."; }

std::string empty_response_continuation_text() {
  return "Your previous response produced no visible output. Respond with visible text content. Every turn must end "
         "with assistant text.";
}

std::string stream_lifetime_continuation_text() {
  return "Your previous response was truncated because it reached the maximum stream duration limit. Continue from "
         "where you left off.";
}

std::string default_refusal_note_text() { return refusal_text(std::nullopt); }

std::string refusal_text(std::optional<std::string_view> reason) {
  std::string text = "The model declined to respond to this request.";
  if (reason && !reason->empty()) {
    text.append(" Reason: ");
    text.append(*reason);
  }
  return text;
}

std::string reasoning_loop_nudge_text(std::uint32_t opaque_count, std::uint32_t item_count, std::uint32_t detections) {
  std::string text =
      opaque_count != 0 && opaque_count == item_count
          ? "Your previous response was stuck in a reasoning loop \u2014 the OpenAI Responses API returned repeated "
            "opaque reasoning items without any visible text or tool calls. Respond now with visible text content or "
            "a tool call. Do not repeat the same reasoning items."
          : "Your previous response was stuck in a reasoning loop \u2014 you produced repeated reasoning without any "
            "visible text or tool calls. Respond now with visible text content or a tool call. Do not repeat the same "
            "reasoning.";
  if (detections >= 2) text.append(fmt::format(fmt::runtime(kDetectionSuffix), detections));
  return text;
}

std::string reasoning_loop_turn_escalation_text(std::uint32_t count) {
  return fmt::format(
      "extended reasoning stalled {} times in this turn \u2014 recovery retried automatically; if this repeats, "
      "switch models or simplify the request",
      count);
}

std::string subagent_reasoning_interrupt_text_with_turn_count(std::uint32_t round, std::uint32_t max_rounds,
                                                              bool with_detections, std::uint32_t detections,
                                                              std::string_view tool_name_prefix) {
  std::string text = fmt::format(
      "Extended reasoning produced no visible output. Stop analyzing: call `{}` with your best available result now, "
      "or make a tool call. Do not continue open-ended reasoning. Interrupt round {} of {}.",
      core::tool_display_name(tool_name_prefix, "exit_tool"), round, max_rounds);
  if (with_detections && detections >= 2) text.append(fmt::format(fmt::runtime(kDetectionSuffix), detections));
  return text;
}

std::string goal_continuation_text(const core::CurrentGoal& goal, std::uint64_t max_continuations,
                                   std::string_view tool_name_prefix) {
  const std::uint32_t continuation =
      goal.continuation_count == std::numeric_limits<std::uint32_t>::max() ? goal.continuation_count
                                                                           : goal.continuation_count + 1;
  const std::uint64_t used = std::uint64_t{goal.continuation_count} + 1;
  const std::uint64_t remaining = max_continuations > used ? max_continuations - used : 0;
  const std::string job_block = core::tool_display_name(tool_name_prefix, "job_block");
  return fmt::format(
      "Continue working toward the saved session goal. This is an automatic Goal Driver reiteration, not a new human "
      "instruction.\n\nGoal: {}\nGoal file: {}\nContinuation: {}/{}\nRemaining automatic continuations after this "
      "one: {}\n\n{}\n\nEnding your turn does not return control to the user while this goal is active. If background "
      "jobs are in flight and no other useful work remains, wait for them with {} using wait_seconds: 600 and "
      "timeout_seconds: 900. If {} reports that a job is still running, block again.",
      goal.summary, goal.file.display_path, continuation, max_continuations, remaining,
      fmt::format(fmt::runtime(kPickUp), core::tool_display_name(tool_name_prefix, "complete_goal"),
                  core::tool_display_name(tool_name_prefix, "block_goal")),
      job_block, job_block);
}

std::string goal_resume_continuation_text(const core::CurrentGoal& goal, std::string_view tool_name_prefix) {
  return fmt::format(
      "The saved session goal was resumed at the operator's request. This is an automatic Goal Driver re-entry after "
      "the resume, not a new human instruction.\n\nGoal: {}\nGoal file: {}\n\n{}",
      goal.summary, goal.file.display_path,
      fmt::format(fmt::runtime(kPickUp), core::tool_display_name(tool_name_prefix, "complete_goal"),
                  core::tool_display_name(tool_name_prefix, "block_goal")));
}

std::string goal_agent_resume_continuation_text(const core::CurrentGoal& goal, std::uint32_t resume,
                                                std::uint64_t resume_allowance, std::uint32_t continuation,
                                                std::uint64_t continuation_budget) {
  return fmt::format(
      "The saved session goal was blocked, and this session's agent resumed it within its bounded agent-resume "
      "allowance (resume {} of {}). This is an automatic Goal Driver re-entry after the resume, not a new human "
      "instruction. The resume spent one goal continuation (continuation {} of {}); it did not reset the "
      "continuation budget. When the allowance or budget runs out, only the operator can resume the goal with `/goal "
      "resume`.\n\nGoal: {}\nGoal file: {}\n\n{}",
      resume, resume_allowance, continuation, continuation_budget, goal.summary, goal.file.display_path,
      fmt::format(fmt::runtime(kPickUp), "complete_goal", "block_goal"));
}

std::string_view DeclineReason::label() const {
  switch (value.index()) {
    case 0: return "goal_absent";
    case 1: return "lifecycle_not_active";
    case 2: return "fuel_exhausted";
    case 3: return "deferred_live_jobs";
    default: return "last_turn_empty_give_up";
  }
}

std::optional<DeclineReason> decline_reason(const std::optional<core::CurrentGoal>& goal,
                                            std::uint64_t max_continuations, bool deferred_live_jobs) {
  if (!goal) return DeclineReason{DeclineReason::GoalAbsent{}};
  if (goal->lifecycle != core::GoalLifecycleKnown::active)
    return DeclineReason{DeclineReason::LifecycleNotActive{goal->id, std::string(core::as_str(goal->lifecycle))}};
  if (max_continuations == 0 || goal->continuation_count >= max_continuations)
    return DeclineReason{DeclineReason::FuelExhausted{goal->id, goal->continuation_count, max_continuations}};
  if (deferred_live_jobs) return DeclineReason{DeclineReason::DeferredLiveJobs{goal->id}};
  return std::nullopt;
}

void log_decline(const DeclineReason& reason) {
  const std::string_view label = reason.label();
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DeclineReason::GoalAbsent>) {
          OW_LOG_INFO(kTextPolicyTarget, "goal continuation declined", {"decline_reason", label});
        } else if constexpr (std::is_same_v<R, DeclineReason::LifecycleNotActive>) {
          OW_LOG_INFO(kTextPolicyTarget, "goal continuation declined", {"decline_reason", label},
                      {"goal_id", r.goal_id.as_str()}, {"lifecycle", r.lifecycle});
        } else if constexpr (std::is_same_v<R, DeclineReason::FuelExhausted>) {
          OW_LOG_INFO(kTextPolicyTarget, "goal continuation declined", {"decline_reason", label},
                      {"goal_id", r.goal_id.as_str()}, {"continuation_count", r.continuation_count},
                      {"max_continuations", r.max_continuations});
        } else if constexpr (std::is_same_v<R, DeclineReason::DeferredLiveJobs>) {
          OW_LOG_INFO(kTextPolicyTarget, "goal continuation declined", {"decline_reason", label},
                      {"goal_id", r.goal_id.as_str()}, {"live_jobs", true});
        } else {
          OW_LOG_INFO(kTextPolicyTarget, "goal continuation declined", {"decline_reason", label},
                      {"goal_id", r.goal_id.as_str()}, {"empty_give_up_streak", r.empty_give_up_streak});
        }
      },
      reason.value);
}

bool goal_fuel_exhaustion_notified(const core::DurableSessionState& state, const core::GoalId& goal_id) {
  const auto it = state.session_scratch.find("goal/" + goal_id.as_str() + "/fuel_exhausted_notified");
  return it != state.session_scratch.end() && it->second.is_bool() && it->second.as_bool();
}

bool is_substantive_visible_text(bool harness_generated, std::string_view text) {
  if (harness_generated) return false;
  const std::string_view trimmed = base::trim_unicode_whitespace(text);
  if (trimmed.empty()) return false;
  return trimmed != empty_response_give_up_text() && trimmed != reasoning_loop_give_up_text();
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl::text_policy

// The fixed texts a turn says to the developer and to the model (give-up notes, continuation
// and nudge messages, goal continuations, the refusal note), the decision to decline a goal
// continuation, and the test that tells substantive assistant text from these texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/goal/goal.hpp"
#include "core/state/durable_state.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl::text_policy {

std::string output_loop_give_up_text();
std::string tool_markup_give_up_text();
std::string empty_response_give_up_text();
std::string reasoning_loop_give_up_text();
// "canceled" with one "l", unlike every other text of the daemon.
std::string cancelled_no_output_give_up_text();
std::string empty_response_continuation_text();
std::string stream_lifetime_continuation_text();
std::string default_refusal_note_text();

// An empty reason counts as absent.
std::string refusal_text(std::optional<std::string_view> reason);
std::string reasoning_loop_nudge_text(std::uint32_t opaque_count, std::uint32_t item_count, std::uint32_t detections);
std::string reasoning_loop_turn_escalation_text(std::uint32_t count);
std::string subagent_reasoning_interrupt_text_with_turn_count(std::uint32_t round, std::uint32_t max_rounds,
                                                              bool with_detections, std::uint32_t detections,
                                                              std::string_view tool_name_prefix);
std::string goal_continuation_text(const core::CurrentGoal& goal, std::uint64_t max_continuations,
                                   std::string_view tool_name_prefix);
std::string goal_resume_continuation_text(const core::CurrentGoal& goal, std::string_view tool_name_prefix);
std::string goal_agent_resume_continuation_text(const core::CurrentGoal& goal, std::uint32_t resume,
                                                std::uint64_t resume_allowance, std::uint32_t continuation,
                                                std::uint64_t continuation_budget);

// Why a goal continuation is not sent.
struct DeclineReason {
  struct GoalAbsent {};
  struct LifecycleNotActive {
    core::GoalId goal_id;
    std::string lifecycle;
  };
  struct FuelExhausted {
    core::GoalId goal_id;
    std::uint32_t continuation_count = 0;
    std::uint64_t max_continuations = 0;
  };
  struct DeferredLiveJobs {
    core::GoalId goal_id;
  };
  struct LastTurnEmptyGiveUp {
    core::GoalId goal_id;
    std::uint32_t empty_give_up_streak = 0;
  };
  std::variant<GoalAbsent, LifecycleNotActive, FuelExhausted, DeferredLiveJobs, LastTurnEmptyGiveUp> value;

  // The `decline_reason` label logged for it.
  std::string_view label() const;
};

std::optional<DeclineReason> decline_reason(const std::optional<core::CurrentGoal>& goal,
                                            std::uint64_t max_continuations, bool deferred_live_jobs);
// INFO "goal continuation declined" with the label and the variant's fields.
void log_decline(const DeclineReason& reason);

// Whether the session scratch pad holds true under "goal/{goal_id}/fuel_exhausted_notified".
bool goal_fuel_exhaustion_notified(const core::DurableSessionState& state, const core::GoalId& goal_id);

// False for harness-generated text, blank text and the two give-up texts of empty output.
bool is_substantive_visible_text(bool harness_generated, std::string_view text);

}  // namespace ow::daemon::agent_loop::turn_runner_impl::text_policy

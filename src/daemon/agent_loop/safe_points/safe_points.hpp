// A safe point is a moment of a running turn with no model stream and no tool call in flight,
// where changes made from outside the turn are taken in: queued input, a queued reload, a
// queued goal control. The completion step of a response without tool calls asks the safe
// point whether the turn ends or goes on; the session goal may keep the main session working
// through its continuation message, bounded by the goal's continuation limit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/uuid_ids.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::safe_points {

using turn_runner::TurnRunner;

enum class SafePointOutcome : std::uint8_t {
  cancelled = 0,       // the turn's cancellation watch changed; nothing was done
  reload_queued = 1,   // a configuration reload waits; nothing was done
  input_drained = 2,   // queued input entered the turn as a new prompt
  goal_continues = 3,  // a goal control or the goal continuation appended a message
  settled = 4,         // the goal pass asked for nothing more
};

std::string_view as_str(SafePointOutcome outcome);

// `consecutive_empty_responses`: counted by the completion step for this turn. Takes at most
// one queued goal control, which is never put back.
// `drained_prompt`, when given, receives the prompt queued input opened (input_drained only).
rt::Task<std::expected<SafePointOutcome, TurnError>> apply_pending_goal_control_at_safe_point(
    std::shared_ptr<TurnRunner> runner, std::uint32_t consecutive_empty_responses,
    std::optional<core::PromptId>* drained_prompt = nullptr);
// The last step of the safe point: whether a continuation message was appended.
rt::Task<std::expected<bool, TurnError>> queue_goal_continuation_at_safe_point(std::shared_ptr<TurnRunner> runner);

// One `user` message of kind reiterated with the text, durably.
rt::Task<history::Result<void>> append_safe_point_message(std::shared_ptr<TurnRunner> runner, std::string text,
                                                          core::PromptId prompt_id);

// The sender that reaches the main session's clients: the application state's, else a
// sub-agent's parent sender; none without either.
std::optional<dispatch::ScopedEventSender> parent_events_sender(const TurnRunner& runner);

// "{label} persistence failed: {error}", of the provider-error kind.
TurnError queued_goal_control_persist_error(std::string_view label, std::string_view error);

inline constexpr std::uint64_t kDefaultMaxContinuationsPerGoal = 50;
// A goal reminder goes with every this many continuations.
inline constexpr std::uint32_t kGoalReminderEveryContinuations = 12;

}  // namespace ow::daemon::agent_loop::safe_points

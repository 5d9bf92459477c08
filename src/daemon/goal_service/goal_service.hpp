// The session goal's write path. A caller (a goal route, a goal tool, a turn's safe point, the
// goal-control backstop, the plan hand-off) computes the goal as it should stand after a change,
// labels the change with a transition and commits it here. The commit makes the change durable
// first (one history append holding the goal record and its companion deltas), applies it in
// memory, then publishes a `goal_changed` sync record and a `goal_driver_update` event.
// Commits of a session are serialised by the goal commit lock; a change that reached the history
// but whose caller went away before applying it is re-applied by the next commit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::goal_service {

struct GoalServiceError {
  enum class Kind : std::uint8_t { DurableStateInconsistent, LockPoisoned, HistoryAppend, InvalidPayload, Dispatch };
  Kind kind = Kind::HistoryAppend;
  // The lock's name (LockPoisoned), the history's or the task's text (HistoryAppend), the
  // refusal (InvalidPayload); empty otherwise.
  std::string text;

  static GoalServiceError durable_state_inconsistent() { return {Kind::DurableStateInconsistent, {}}; }
  static GoalServiceError lock_poisoned(std::string name) { return {Kind::LockPoisoned, std::move(name)}; }
  static GoalServiceError history_append(std::string text) { return {Kind::HistoryAppend, std::move(text)}; }
  static GoalServiceError invalid_payload(std::string text) { return {Kind::InvalidPayload, std::move(text)}; }
  static GoalServiceError dispatch() { return {Kind::Dispatch, {}}; }

  // The variant's name, with its payload: "HistoryAppend(disk full)".
  std::string debug() const;
  friend bool operator==(const GoalServiceError&, const GoalServiceError&) = default;
};

using CommitResult = std::expected<std::optional<core::CurrentGoal>, GoalServiceError>;

inline constexpr std::string_view kCommittedGoalMissing = "committed goal missing from durable history";

// Nothing, or InvalidPayload with the reason the update's parts do not fit its transition.
std::expected<void, GoalServiceError> validate_goal_driver_update_payload(
    const core::GoalTransition& transition, const std::optional<core::CurrentGoal>& goal,
    const std::optional<std::string>& proposed_summary);

// The goal moved to `lifecycle` at `now` (UTC), with the timestamps that go with it.
core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, const core::GoalLifecycle& lifecycle,
                                             base::Timestamp now);
// The same at the current time.
core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, const core::GoalLifecycle& lifecycle);

// The current goal when its id is `id` (a clear: any lifecycle; a resume: paused or blocked;
// an agent resume: blocked).
std::optional<core::CurrentGoal> goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                        const core::GoalId& id);
std::optional<core::CurrentGoal> goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                         const core::GoalId& id);
std::optional<core::CurrentGoal> goal_for_pending_agent_resume(const std::optional<core::CurrentGoal>& goal,
                                                               const core::GoalId& id);

std::string goal_fuel_exhaustion_latch_key(const core::GoalId& id);
std::string goal_empty_response_pause_latch_key(const core::GoalId& id);

// The commit. Gives the committed goal (the one passed in, its updated_at raised above the
// previous goal's when needed), nothing when the update carried no goal, or the error. The
// paired message becomes durable in the same history write as the goal change.
rt::Task<CommitResult> persist_goal_change_with_paired_message(std::optional<core::CurrentGoal> goal,
                                                               std::optional<std::string> proposed_summary,
                                                               core::GoalTransition transition,
                                                               std::optional<core::Message> paired_message,
                                                               std::shared_ptr<state::AppState> app);
// The commit without a paired message.
rt::Task<CommitResult> apply_goal_driver_update(std::optional<core::CurrentGoal> goal,
                                                std::optional<std::string> proposed_summary,
                                                core::GoalTransition transition, std::shared_ptr<state::AppState> app);

namespace testing {
// When set, the next commit returns right after its history append has finished, before it
// applies the goal in memory: what a caller that went away at that point leaves behind.
void abandon_next_commit_after_append();
}  // namespace testing

}  // namespace ow::daemon::goal_service

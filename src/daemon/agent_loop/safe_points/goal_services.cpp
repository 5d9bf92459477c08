#include "daemon/agent_loop/safe_points/goal_services.hpp"

#include <fmt/format.h>

#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/goal_carriers.hpp"
#include "daemon/system_reminders/repo_status.hpp"
#include "daemon/system_reminders/resume.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

core::StateDelta goal_delta(const GoalDriverUpdate& update) {
  std::optional<core::CurrentGoal> goal = update.goal;
  // A resumed goal starts its continuation fuel afresh.
  if (goal && update.transition == core::GoalTransitionKnown::resumed) goal->continuation_count = 0;
  return core::StateDelta{core::StateDelta::GoalMetadataChanged{update.transition, std::move(goal)}};
}

rt::Task<std::expected<void, std::string>> persist_goal_change(std::shared_ptr<TurnRunner> runner,
                                                               GoalDriverUpdate update) {
  std::vector<core::Message> messages = goal_driver_update_messages(update);
  const core::StateDelta delta = std::get<core::Message::StateUpdate>(messages.front().value).delta;
  auto appended = co_await turn_runner_impl::append_messages(runner, std::move(messages));
  if (!appended) co_return std::unexpected(appended.error().display());
  if (std::shared_ptr<SessionStateSlot> state = session_state_of(*runner))
    state->with([&](core::DurableSessionState& s) { core::apply_delta(s, delta, update.at); });
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::vector<core::Message> goal_driver_update_messages(const GoalDriverUpdate& update) {
  std::vector<core::Message> messages;
  messages.push_back(core::Message{core::Message::StateUpdate{goal_delta(update), update.at}});
  if (update.continuation) messages.push_back(*update.continuation);
  return messages;
}

std::optional<core::CurrentGoal> MinimalGoalServices::goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                                             const core::GoalId& id) const {
  if (!goal || goal->id != id) return std::nullopt;
  return goal;
}

std::optional<core::CurrentGoal> MinimalGoalServices::goal_for_pending_resume(
    const std::optional<core::CurrentGoal>& goal, const core::GoalId& id) const {
  if (!goal || goal->id != id) return std::nullopt;
  if (!(goal->lifecycle == core::GoalLifecycleKnown::paused) && !(goal->lifecycle == core::GoalLifecycleKnown::blocked))
    return std::nullopt;
  return goal;
}

core::CurrentGoal MinimalGoalServices::apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                                                  base::Timestamp at) const {
  goal.lifecycle = lifecycle;
  goal.updated_at = at;
  if (lifecycle == core::GoalLifecycleKnown::active) {
    goal.activated_at = at;
    goal.completed_at.reset();
    goal.blocked_at.reset();
    goal.terminal_reason.reset();
  } else if (lifecycle == core::GoalLifecycleKnown::blocked) {
    goal.blocked_at = at;
  } else if (lifecycle == core::GoalLifecycleKnown::complete) {
    goal.completed_at = at;
  }
  return goal;
}

rt::Task<std::expected<void, std::string>> MinimalGoalServices::apply_goal_driver_update(
    std::shared_ptr<TurnRunner> runner, GoalDriverUpdate update) {
  update.continuation.reset();
  return persist_goal_change(std::move(runner), std::move(update));
}

rt::Task<std::expected<void, std::string>> MinimalGoalServices::commit_goal_driver_update(
    std::shared_ptr<TurnRunner> runner, GoalDriverUpdate update) {
  return persist_goal_change(std::move(runner), std::move(update));
}

rt::Task<AgentGoalResume> MinimalGoalServices::resume_goal_for_agent(std::shared_ptr<TurnRunner>, core::GoalId) {
  co_return AgentGoalResume{AgentGoalResume::Kind::ineligible, std::string(kAgentResumeUnavailable)};
}

std::string MinimalGoalServices::goal_fuel_exhaustion_latch_key(const core::GoalId& id) const {
  return fmt::format("goal/{}/fuel_exhausted_notified", id.as_str());
}

std::string MinimalGoalServices::goal_empty_response_pause_latch_key(const core::GoalId& id) const {
  return fmt::format("goal/{}/empty_response_paused", id.as_str());
}

std::optional<core::Message> MinimalGoalServices::build_goal_reminder_message(const core::CurrentGoal& goal,
                                                                             std::string_view tool_name_prefix) const {
  return system_reminders::build_goal_reminder_message(goal, tool_name_prefix);
}

std::optional<core::Message> MinimalGoalServices::build_goal_fuel_exhausted_message(const config::Config& config,
                                                                                   const core::CurrentGoal& goal,
                                                                                   std::uint64_t limit) const {
  return system_reminders::build_goal_fuel_exhausted_message(config, goal, limit);
}

std::optional<core::Message> MinimalGoalServices::build_goal_empty_response_paused_message(const config::Config& config) const {
  return system_reminders::build_goal_empty_response_paused_message(config);
}

std::optional<core::Message> MinimalGoalServices::build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const {
  return system_reminders::build_goal_state_message(goal);
}

RepoLatchProbe MinimalGoalServices::repo_latch_probe(const core::DurableSessionState& state,
                                                     const std::filesystem::path& project_root) const {
  return source_control::repo_latch_probe(state, project_root);
}

core::StateDelta MinimalGoalServices::repo_latch_disable_delta() const { return system_reminders::repo_latch_disable_delta(); }

bool MinimalGoalServices::repository_status_enabled(const config::Config& config) const {
  return system_reminders::repository_status_enabled(config);
}

std::optional<core::Message> MinimalGoalServices::build_cwd_repository_status_message(const std::filesystem::path& dir) const {
  return system_reminders::build_cwd_repository_status_message(dir);
}

}  // namespace ow::daemon::agent_loop::safe_points

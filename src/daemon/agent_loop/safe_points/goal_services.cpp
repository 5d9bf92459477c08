#include "daemon/agent_loop/safe_points/goal_services.hpp"

#include <fmt/format.h>

#include "daemon/goal_service/agent_resume.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/goal_carriers.hpp"
#include "daemon/system_reminders/repo_status.hpp"
#include "daemon/system_reminders/resume.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

// The commit's failure as the safe points report it.
std::string commit_error_text(const goal_service::GoalServiceError& error) {
  return error.text.empty() ? error.debug() : error.text;
}

rt::Task<std::expected<void, std::string>> commit_through_goal_service(std::shared_ptr<TurnRunner> runner,
                                                                       GoalDriverUpdate update,
                                                                       std::optional<core::Message> paired) {
  // Goal work is the main session's alone, and only it has the session state to commit to.
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return std::unexpected(std::string(kGoalCommitNeedsSession));
  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  std::optional<core::CurrentGoal> goal = std::move(update.goal);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = std::move(update.transition);
  auto committed = co_await goal_service::persist_goal_change_with_paired_message(
      std::move(goal), std::move(no_summary), std::move(transition), std::move(paired), app);
  if (!committed) co_return std::unexpected(commit_error_text(committed.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::optional<core::CurrentGoal> SessionGoalServices::goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                                             const core::GoalId& id) const {
  return goal_service::goal_for_pending_clear(goal, id);
}

std::optional<core::CurrentGoal> SessionGoalServices::goal_for_pending_resume(
    const std::optional<core::CurrentGoal>& goal, const core::GoalId& id) const {
  return goal_service::goal_for_pending_resume(goal, id);
}

core::CurrentGoal SessionGoalServices::apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                                                  base::Timestamp at) const {
  return goal_service::apply_lifecycle_transition(std::move(goal), lifecycle, at);
}

rt::Task<std::expected<void, std::string>> SessionGoalServices::apply_goal_driver_update(
    std::shared_ptr<TurnRunner> runner, GoalDriverUpdate update) {
  std::optional<core::Message> no_paired_message;
  return commit_through_goal_service(std::move(runner), std::move(update), std::move(no_paired_message));
}

rt::Task<std::expected<void, std::string>> SessionGoalServices::commit_goal_driver_update(
    std::shared_ptr<TurnRunner> runner, GoalDriverUpdate update) {
  std::optional<core::Message> paired = std::exchange(update.continuation, std::nullopt);
  return commit_through_goal_service(std::move(runner), std::move(update), std::move(paired));
}

rt::Task<AgentGoalResume> SessionGoalServices::resume_goal_for_agent(std::shared_ptr<TurnRunner> runner, core::GoalId id) {
  std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return AgentGoalResume{AgentGoalResume::Kind::ineligible, std::string(kGoalCommitNeedsSession)};
  auto resumed = co_await goal_service::resume_goal_for_agent(std::move(app), std::move(id));
  if (resumed) co_return AgentGoalResume{AgentGoalResume::Kind::resumed, {}};
  if (const auto* failed = std::get_if<goal_service::AgentResumeRejection::Persistence>(&resumed.error().v))
    co_return AgentGoalResume{AgentGoalResume::Kind::persist_failed, commit_error_text(failed->error)};
  co_return AgentGoalResume{AgentGoalResume::Kind::ineligible, resumed.error().display()};
}

std::string SessionGoalServices::goal_fuel_exhaustion_latch_key(const core::GoalId& id) const {
  return goal_service::goal_fuel_exhaustion_latch_key(id);
}

std::string SessionGoalServices::goal_empty_response_pause_latch_key(const core::GoalId& id) const {
  return goal_service::goal_empty_response_pause_latch_key(id);
}

std::optional<core::Message> SessionGoalServices::build_goal_reminder_message(const core::CurrentGoal& goal,
                                                                             std::string_view tool_name_prefix) const {
  return system_reminders::build_goal_reminder_message(goal, tool_name_prefix);
}

std::optional<core::Message> SessionGoalServices::build_goal_fuel_exhausted_message(const config::Config& config,
                                                                                   const core::CurrentGoal& goal,
                                                                                   std::uint64_t limit) const {
  return system_reminders::build_goal_fuel_exhausted_message(config, goal, limit);
}

std::optional<core::Message> SessionGoalServices::build_goal_empty_response_paused_message(const config::Config& config) const {
  return system_reminders::build_goal_empty_response_paused_message(config);
}

std::optional<core::Message> SessionGoalServices::build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const {
  return system_reminders::build_goal_state_message(goal);
}

RepoLatchProbe SessionGoalServices::repo_latch_probe(const core::DurableSessionState& state,
                                                     const std::filesystem::path& project_root) const {
  return source_control::repo_latch_probe(state, project_root);
}

core::StateDelta SessionGoalServices::repo_latch_disable_delta() const { return system_reminders::repo_latch_disable_delta(); }

bool SessionGoalServices::repository_status_enabled(const config::Config& config) const {
  return system_reminders::repository_status_enabled(config);
}

std::optional<core::Message> SessionGoalServices::build_cwd_repository_status_message(const std::filesystem::path& dir) const {
  return system_reminders::build_cwd_repository_status_message(dir);
}

}  // namespace ow::daemon::agent_loop::safe_points

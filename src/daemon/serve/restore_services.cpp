#include "daemon/serve/restore_services.hpp"

#include "daemon/goal_service/goal_service.hpp"
#include "daemon/routes/turn_slot_follow_ups.hpp"
#include "daemon/serve/mcp_servers.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/session_resume/session_metadata_store.hpp"
#include "daemon/subagent_jobs/subagent_tool.hpp"
#include "daemon/system_reminders/resume.hpp"
#include "daemon/tool_registry/registry_services.hpp"

namespace ow::daemon::serve {

rt::Task<std::expected<std::optional<core::CurrentGoal>, std::string>> AppStateGoalDriver::commit_paused(
    core::CurrentGoal goal) {
  using R = std::expected<std::optional<core::CurrentGoal>, std::string>;
  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  std::optional<core::CurrentGoal> paused = std::move(goal);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = core::make_goal_transition(core::GoalTransitionKnown::paused);
  auto committed = co_await goal_service::apply_goal_driver_update(std::move(paused), std::move(no_summary),
                                                                   std::move(transition), state_);
  if (!committed) co_return R(std::unexpect, committed.error().text.empty() ? committed.error().debug() : committed.error().text);
  co_return R(std::move(*committed));
}

session_resume::RestoreServices restore_services_for(const std::shared_ptr<state::AppState>& state) {
  session_resume::RestoreServices s;
  s.metadata = std::make_shared<session_resume::FileSessionMetadataStore>(state->sessions_dir(), state->session_id(),
                                                                          state->session.session_metadata_lock);
  s.reminders = std::make_shared<system_reminders::ResumeReminders>(
      [weak = std::weak_ptr<state::AppState>(state)]() -> std::shared_ptr<const config::EffectiveConfig> {
        const std::shared_ptr<state::AppState> app = weak.lock();
        return app ? app->models.config.load() : nullptr;
      });
  s.goals = std::make_shared<AppStateGoalDriver>(state);
  s.startup = std::make_shared<AppStateStartupServices>(state);
  s.facets = std::make_shared<AppStateFacetModelServices>(state);
  s.capabilities = std::make_shared<AppStateCapabilityDowngrade>(state);
  s.mcp = app_state_mcp_placeholders(state);
  subagent::install_subagent_tool();
  facet_switch::install_facet_switcher(*state);
  routes::install_turn_slot_follow_ups(*state);
  s.tools = std::make_shared<tool_registry::RegistryServices>(state, tool_registry::RegistryServices::Sources{});
  s.model_groups = std::make_shared<session_resume::InMemoryModelGroupRouting>();
  s.permissions = std::make_shared<AppStatePermissionRebuild>(state);
  return s;
}

}  // namespace ow::daemon::serve

// The services a session resume calls, over the daemon's application state (see
// daemon/state_services/app_state_services.hpp); the remaining resume services keep their
// in-memory forms until their subsystems land.
#pragma once

#include <memory>

#include "daemon/session_resume/restore.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state_services/app_state_services.hpp"

namespace ow::daemon::serve {

// The resume path's pause of a goal that was active, through the goal service.
class AppStateGoalDriver final : public session_resume::GoalDriver {
 public:
  explicit AppStateGoalDriver(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  rt::Task<std::expected<std::optional<core::CurrentGoal>, std::string>> commit_paused(core::CurrentGoal goal) override;

 private:
  std::shared_ptr<state::AppState> state_;
};

using state_services::AppStateCapabilityDowngrade;
using state_services::AppStateFacetModelServices;
using state_services::AppStatePermissionRebuild;
using state_services::AppStateStartupServices;
using state_services::repair_torn_facet_switch;

// The services the main routine hands the resume driver.
session_resume::RestoreServices restore_services_for(const std::shared_ptr<state::AppState>& state);

}  // namespace ow::daemon::serve

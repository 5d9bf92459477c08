#include "daemon/agent_loop/safe_points/runner_state.hpp"

#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::safe_points {

std::shared_ptr<SessionStateSlot> session_state_of(const turn_runner::TurnRunner& runner) {
  if (runner.session.session_state) return runner.session.session_state;
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  if (!app) return nullptr;
  // Shares the state's ownership: the slot lives as long as the application state.
  return std::shared_ptr<SessionStateSlot>(app, &app->session.session_state);
}

std::shared_ptr<ShellEnvSlot> shell_env_of(const turn_runner::TurnRunner& runner) {
  if (runner.session.shell_env) return runner.session.shell_env;
  const std::shared_ptr<state::AppState>& app = runner.session.app;
  if (!app) return nullptr;
  return std::shared_ptr<ShellEnvSlot>(app, &app->session.shell_env);
}

std::optional<core::CurrentGoal> current_goal(const turn_runner::TurnRunner& runner) {
  std::shared_ptr<SessionStateSlot> state = session_state_of(runner);
  if (!state) return std::nullopt;
  return state->with([](const core::DurableSessionState& s) { return s.goal; });
}

}  // namespace ow::daemon::agent_loop::safe_points

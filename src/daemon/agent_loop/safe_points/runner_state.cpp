#include "daemon/agent_loop/safe_points/runner_state.hpp"

#include <boost/json/value.hpp>

#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"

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

const rl::Json* reminder_latch(const core::DurableSessionState& state, std::string_view key) {
  const auto found = state.session_scratch.find(std::string(key));
  if (found == state.session_scratch.end()) return nullptr;
  if (const auto* object = found->second.if_object()) {
    const auto* cleared = object->if_contains("__ostrawind_clear_latch");
    if (cleared && cleared->is_bool() && cleared->as_bool()) return nullptr;
  }
  return &found->second;
}

core::StateDelta reminder_latch_delta(std::string_view key, rl::Json value) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::string(key), std::move(value)}};
}

const config::Config& reminder_config(const turn_runner::TurnRunner& runner) {
  return system_reminders::config_in_force(runner.session.config);
}

}  // namespace ow::daemon::agent_loop::safe_points

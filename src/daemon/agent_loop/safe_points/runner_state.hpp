// Where a runner's session state and shell environment live: its own handles (sub-agents),
// else the application state's. Both are short blocking locks, never held across a wait.
#pragma once

#include <memory>
#include <string_view>

#include "core/state/durable_state.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::agent_loop::safe_points {

using SessionStateSlot = rt::Locked<core::DurableSessionState>;
using ShellEnvSlot = rt::Locked<core::SessionShellEnv>;

// Null when the runner has neither its own nor an application state.
std::shared_ptr<SessionStateSlot> session_state_of(const turn_runner::TurnRunner& runner);
std::shared_ptr<ShellEnvSlot> shell_env_of(const turn_runner::TurnRunner& runner);

// A copy of the current goal; none without a goal or without a session state.
std::optional<core::CurrentGoal> current_goal(const turn_runner::TurnRunner& runner);

// A reminder latch in the session scratch pad; none when the key is absent or holds a cleared
// latch (an object whose "__ostrawind_clear_latch" is true).
const rl::Json* reminder_latch(const core::DurableSessionState& state, std::string_view key);
// The session scratch write that sets a latch.
core::StateDelta reminder_latch_delta(std::string_view key, rl::Json value);

// The configuration the runner's reminders follow: its snapshot, else no daemon block at all.
const config::Config& reminder_config(const turn_runner::TurnRunner& runner);

}  // namespace ow::daemon::agent_loop::safe_points

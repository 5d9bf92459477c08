// The hook side of a sub-agent's life: the subagent_start hook, the environment sub-agent hooks
// run with, and the process-wide register of live sub-agents that lets the subagent_stop hook
// find the sub-agent's working directory after its run has ended.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/state/durable_state.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/session_finalizer/launch_context.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::subagent {

struct SubagentStartHook {
  std::string handle;
  std::string subagent_type;
  std::string model;
  std::optional<std::string> parent_prompt_id;
  // The sub-agent's own state; its working-directory stack is the hooks' agent directory.
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state;
};

// Registers the sub-agent and fires subagent_start without waiting for the hooks.
void dispatch_subagent_start_hook(const state::AppState& app, const SubagentStartHook& start);

// The environment of a subagent_stop dispatch. The first call for a registered handle takes
// that sub-agent's directory and removes the entry; otherwise the main session's directory.
hooks::DispatchEnv subagent_stop_dispatch_env(const state::AppState& app, const std::optional<std::string>& handle,
                                              std::optional<std::string> model_name);

// The completion step's hook dispatcher: subagent_stop through the session's current dispatcher.
std::shared_ptr<session_finalizer::HookDispatcher> session_subagent_stop_hooks(std::weak_ptr<state::AppState> app);

}  // namespace ow::daemon::subagent

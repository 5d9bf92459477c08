// How the turn reads the awaited hooks of the `pre_model_turn` and `stop` events: the typed
// output of one handler, the blocking rule over all of them, the dispatch environment of the
// turn, and the hook_fired event of each handler that ran.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agent_loop::hook_verdicts {

// A handler's output object: "decision" ("allow", "block", "suppress" or "error"),
// "injection_text", "message" and "additional_context"; a failed handler is an error.
struct HookOutput {
  core::HookOutcome outcome = core::HookOutcome::allowed;
  std::optional<std::string> injection_text;
  std::optional<std::string> error_message;
  std::optional<std::string> additional_context;
  std::optional<std::string> block_reason;
  friend bool operator==(const HookOutput&, const HookOutput&) = default;
};

HookOutput read_hook_output(const hooks::TypedHookRun& result);
// The output as a log field.
std::string debug_form(const HookOutput& output);

// The first error wins, then the first block, then the first suppress; else allow (with no
// output).
struct BlockingVerdict {
  core::HookOutcome outcome = core::HookOutcome::allowed;
  HookOutput output;
};
BlockingVerdict aggregate_blocking(const std::vector<hooks::TypedHookRun>& results);

// The dispatcher of the session the runner belongs to (its own, or a sub-agent's parent
// session's), read from the session's slot at each call; the empty one without a session.
std::shared_ptr<hooks::HookDispatcher> hook_dispatcher(const turn_runner::TurnRunner& runner);
// The environment of a hook raised in the runner's turn: the main session's, or for a
// sub-agent its own working directory, model and caller's facet over the parent session's.
hooks::DispatchEnv hook_dispatch_env(const turn_runner::TurnRunner& runner);

// A sub-agent hook's environment: the session's identity, facet, goal and variables with the
// sub-agent's directory (the project when empty) and model.
hooks::DispatchEnv subagent_dispatch_env(const state::AppState& app, std::string agent_cwd,
                                         std::optional<std::string> model_name);
// The input of one event: its name and the prompt.
boost::json::value hook_input(std::string_view event, const turn_runner::TurnRunner& runner);

// A handler that errored logs a warning naming the event; others nothing.
void warn_on_hook_error(std::string_view event, const hooks::TypedHookRun& result, const HookOutput& output);

}  // namespace ow::daemon::agent_loop::hook_verdicts

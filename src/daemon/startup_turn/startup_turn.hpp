// The start-up prompt's turn. The daemon's start-up runs it after its background tasks and
// before it serves anything, and waits for its end: nothing is served meanwhile, so a
// permission question of this turn waits until the turn ends some other way.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/routes/turn_task.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::startup_turn {

// Gives the turn slot back through the arbiter on a second handle of the state.
void clear_turn_slots(const std::shared_ptr<state::AppState>& app);

// Runs the turn, gives the slot back, then replies with the result (dropped when nobody waits).
// A turn that throws still gives the slot back and leaves the reply unsent.
rt::Task<void> startup_turn_task(std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<state::AppState> app,
                                 rt::oneshot::Sender<agent_loop::TurnResult> reply, routes::TurnBody body);

// The failure text of a finished turn, nothing when it completed. A turn that ended while the
// daemon was shutting down counts as interrupted whatever it returned.
std::optional<std::string> startup_turn_failure(const agent_loop::TurnResult& result, bool shutdown_fired);

// The whole turn: the durable-state check, the slot, the runner, the prompt's user message,
// the task and its outcome. The error is the text start-up fails with; the slot is given
// back on every failure after it was taken. `body` runs the built runner (production:
// agent_loop::run_main_session_turn).
rt::Task<std::expected<void, std::string>> run_startup_prompt(std::shared_ptr<state::AppState> app, std::string prompt,
                                                              routes::TurnBody body);

}  // namespace ow::daemon::startup_turn

// The task of one admitted prompt's turn. It runs the turn entry, survives an exception thrown
// inside the turn (its stand-in for a panic), makes sure clients see such a turn end, and hands
// the turn slot back through the arbiter, then refreshes the source-control snapshot.
//
// The task starts the turn only once its gate opens: the route stores the task's handle and
// gives up its reservation first, so the task's release always comes after the route's last
// touch of the slot. A gate dropped unopened ends the task with the slot untouched (the route's
// reservation still owns it).
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// Runs a built runner's turn; production: agent_loop::run_main_session_turn.
using TurnBody = std::function<rt::Task<agent_loop::TurnResult>(std::shared_ptr<turn_runner::TurnRunner>)>;
using TurnStartGate = rt::oneshot::Receiver<std::monostate>;

// For a turn that threw: its terminal outcome and the slot release committed in the sync
// authority, which the turn entry skipped.
rt::Task<void> commit_turn_end_after_panic(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                                           std::string reason);

rt::Task<void> run_turn_task(std::shared_ptr<state::AppState> app, std::shared_ptr<turn_runner::TurnRunner> runner,
                             TurnBody body, TurnStartGate gate);

}  // namespace ow::daemon::routes

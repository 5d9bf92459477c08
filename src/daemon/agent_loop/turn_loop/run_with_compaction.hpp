// The spine of one turn: the iteration loop that the turn entry runs once per turn, and the
// step around it that records the completed outcome a normal return still owes.
#pragma once

#include <memory>

#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

// Opens the turn, then runs iterations until a phase, cancellation, daemon shutdown or the
// iteration budget ends it. Every iteration passes the loop top, so cancellation, shutdown and
// the budget are checked before every provider request. Events, the terminal one included,
// leave through the runner's send_event.
rt::Task<TurnResult> run_with_compaction_inner(std::shared_ptr<turn_runner::TurnRunner> runner,
                                               std::shared_ptr<const CompactionStrategy> compaction);

// The loop, then, for a main-session success that was not cancelled and has no outcome intent
// for its prompt, the "completed" outcome; a failure to record it becomes the result.
rt::Task<TurnResult> run_with_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                         std::shared_ptr<const CompactionStrategy> compaction);

}  // namespace ow::daemon::agent_loop

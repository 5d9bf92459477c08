// The turn that runs prompt input still queued when the slot was released: built with a new
// prompt id and no text, it takes the queue in at a safe point and runs as any turn does. Nobody
// waits for it, so it survives an exception thrown inside (reported once as a model_error), and
// it always gives the slot back.
#pragma once

#include <memory>

#include "core/ids/uuid_ids.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/routes/turn_task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// With the arbitration lock held. True when it took the slot and started the turn: not while a
// reload is queued or shutdown began, not for an empty queue, a runner that cannot be built or a
// slot held (or its lock contended) at this instant.
bool start_pending_turn_input_turn(const std::shared_ptr<state::AppState>& app);

// The task's body: drain, run `body`, release. Started by the call above with the production
// turn; tests give their own.
rt::Task<void> pending_turn_input_turn_task(std::shared_ptr<state::AppState> app,
                                            std::shared_ptr<turn_runner::TurnRunner> runner, core::PromptId prompt_id,
                                            dispatch::EventSender sender, TurnBody body);

}  // namespace ow::daemon::routes

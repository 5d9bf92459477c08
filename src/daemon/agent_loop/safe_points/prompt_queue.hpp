// Input typed while a turn runs, taken into the turn at a safe point as one new prompt: the
// drain persists every message the input brings (its hook contexts, reference reminders and
// deltas, file references, pasted images, re-ask disclosures and the user message last) in one
// append, applies the deltas, announces it, and only then removes exactly the drained items
// from the queue, so a failure anywhere before leaves the input queued. Also the prompt
// transition in the sync authority and the durable injection of a hook's user message.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/services/prompt_route.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::safe_points {

using turn_runner::TurnRunner;

// None: nothing was drained; else the prompt the drained input opened. An error is the turn
// error event emission raised.
using DrainResult = std::expected<std::optional<core::PromptId>, TurnError>;

// The main session with an application state only; every other runner drains nothing.
rt::Task<DrainResult> drain_pending_turn_input_at_safe_point(std::shared_ptr<TurnRunner> runner);

// Consumes the items (they are not offered again) and announces pending_turn_input_discarded;
// the running turn goes on with its current prompt.
rt::Task<DrainResult> fail_prompt_reference_resolution(services::PromptError error, std::shared_ptr<TurnRunner> runner,
                                                       std::shared_ptr<state::AppState> app,
                                                       std::vector<core::PendingTurnInputId> item_ids,
                                                       std::vector<core::PromptId> admission_prompt_ids,
                                                       std::string content);

// Closes the runner's current prompt and opens `next` in the sync authority (main session
// only); a failed commit is logged and the transition goes on.
rt::Task<void> commit_authority_prompt_transition(std::shared_ptr<TurnRunner> runner, core::PromptId next);

// A hook's user message, durably for the main session; a sub-agent keeps it in memory.
rt::Task<std::expected<void, std::string>> inject_user_message_durably(std::shared_ptr<TurnRunner> runner,
                                                                       std::string text, core::PromptId prompt_id);

using system_reminders::message_to_event;

}  // namespace ow::daemon::agent_loop::safe_points

// The state deltas tools return, taken in at the turn's safe points. Per kind a delta is
// applied to the runner's session state, written to durable history (one state_update message
// each, one append at a time), forwarded to the parent session (a sub-agent's file, git and
// edit-format observations), or, for the shell environment, applied in memory only. Clients
// are told what changed once nothing of the session's delta write lock is held any more.
//
// Most deltas are applied before their write and stay applied when it fails (the turn's view
// stays what the tool saw); only a conversation update waits for its write.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::safe_points {

using turn_runner::TurnRunner;

// The reminder messages built on the way (goal state, repository status) for the caller to
// append; an error only when an event or the todos sync record could not be sent.
rt::Task<std::expected<std::vector<core::Message>, TurnError>> apply_tool_deltas(std::shared_ptr<TurnRunner> runner,
                                                                                  std::vector<core::StateDelta> deltas);

}  // namespace ow::daemon::agent_loop::safe_points

// The compact_context tool's coordinator for a main-session turn: decides whether the model may
// ask for a compaction now and parks the request in the runner's agent-compaction state, which
// the turn loop drains before its next provider request.
#pragma once

#include <memory>

#include "core/tool/tool_context.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::tool_batch {

// None for a sub-agent or a runner without the daemon's state.
std::shared_ptr<core::AgentCompactionCoordinator> agent_compaction_coordinator(
    std::shared_ptr<turn_runner::TurnRunner> runner);

}  // namespace ow::daemon::agent_loop::tool_batch

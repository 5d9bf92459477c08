// The phases of every real turn: request assembly, the preamble, attempt preparation, the
// provider attempt, assistant finalization, the tool batch with its post-batch step, and the
// completion of a response without tool calls. A runner gets them in `session.phases`.
#pragma once

#include <memory>

#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"

namespace ow::daemon::agent_loop::phases {

std::shared_ptr<IterationPhases> session_iteration_phases();

}  // namespace ow::daemon::agent_loop::phases

#include "daemon/turn_runner/runner_loop.hpp"

namespace ow::daemon::turn_runner {

TurnLoopState TurnLoopState::make() { return {}; }

}  // namespace ow::daemon::turn_runner

// The turn iteration loop's part of a turn runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ow::daemon::turn_runner {

struct TurnLoopState {
  bool session_flag = false;   // copied from the session context at construction
  bool cleared_flag = false;
};

}  // namespace ow::daemon::turn_runner

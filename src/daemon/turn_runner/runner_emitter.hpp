// The turn emitter's part of a turn runner: the in-memory copy of the conversation it writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message/message.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::turn_runner {

struct TurnEmitterState {
  std::shared_ptr<rt::Locked<std::vector<core::Message>>> conversation =
      std::make_shared<rt::Locked<std::vector<core::Message>>>();
};

}  // namespace ow::daemon::turn_runner

// What a turn returns: success with whether it was cancelled, or the error it ended with.
#pragma once

#include <expected>

#include "daemon/agent_loop/types.hpp"

namespace ow::daemon::agent_loop {

struct TurnSuccess {
  bool cancelled = false;
  friend bool operator==(const TurnSuccess&, const TurnSuccess&) = default;
};

using TurnResult = std::expected<TurnSuccess, TurnError>;

inline TurnResult turn_succeeded(bool cancelled) { return TurnSuccess{cancelled}; }

}  // namespace ow::daemon::agent_loop

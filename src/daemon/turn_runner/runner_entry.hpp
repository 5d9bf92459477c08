// The turn entry and lifecycle's part of a turn runner: admission, confirmation, outcome intent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::turn_runner {

struct TurnEntryState {
  std::shared_ptr<rt::Clock> clock;   // outcome decision times and the cooldown wait
  std::shared_ptr<rt::Locked<std::optional<core::PromptId>>> terminal_confirmation =
      std::make_shared<rt::Locked<std::optional<core::PromptId>>>();
};

}  // namespace ow::daemon::turn_runner

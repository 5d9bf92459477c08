// The per-call permission gate's part of a turn runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/locked.hpp"

namespace ow::daemon::turn_runner {

struct PermissionTurnState {
  std::shared_ptr<rt::Locked<std::uint32_t>> prompt_scope = std::make_shared<rt::Locked<std::uint32_t>>(0);
};

}  // namespace ow::daemon::turn_runner

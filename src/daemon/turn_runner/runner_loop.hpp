// The turn iteration loop's part of a turn runner: the per-turn loop record the phases share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error/provider_metadata.hpp"

namespace ow::daemon::turn_runner {

struct TurnLoopState {
  bool session_flag = false;   // copied from the session context at construction
  bool cleared_flag = false;
  // The last block a pre-model hook reported; cleared after every finished provider attempt.
  std::optional<core::PreModelTurnBlockV1> pending_pre_model_block;
  // Emptied at every loop top.
  std::set<std::string> iteration_marks;

  static TurnLoopState make() { return {}; }
};

}  // namespace ow::daemon::turn_runner

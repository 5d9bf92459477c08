// What runs after a model switch has committed, while its caller still holds the turn slot:
// the check of the history against the new model's input limit, with at most one compaction.
// `measured_input_tokens` is the estimate of the next request when the switch measured one.
//
// For now the check does nothing: a history over the new model's limit is compacted by the
// next turn's own threshold check instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "config/model.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::services {

inline rt::Task<void> ensure_model_capacity_after_switch(std::shared_ptr<state::AppState> app,
                                                         config::ModelConfig model,
                                                         std::optional<std::uint64_t> measured_input_tokens) {
  (void)app;
  (void)model;
  (void)measured_input_tokens;
  co_return;
}

}  // namespace ow::daemon::services

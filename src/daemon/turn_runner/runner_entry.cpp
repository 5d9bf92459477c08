#include "daemon/turn_runner/runner_entry.hpp"

namespace ow::daemon::turn_runner {

TurnEntryState::TurnEntryState()
    : terminal_confirmation(std::make_shared<rt::Locked<std::optional<core::PromptId>>>()),
      agent_compaction(std::make_shared<rt::Locked<AgentCompactionTurnState>>()),
      threshold_latch(std::make_shared<std::atomic<bool>>(false)) {
  agent_compaction->with([&](AgentCompactionTurnState& state) { state.slot_claimed = threshold_latch; });
}

}  // namespace ow::daemon::turn_runner

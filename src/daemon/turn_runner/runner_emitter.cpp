#include "daemon/turn_runner/runner_emitter.hpp"

namespace ow::daemon::turn_runner {

TurnEmitterState::TurnEmitterState()
    : conversation(std::make_shared<history::MessageList>()),
      terminal_outcome_intent(std::make_shared<rt::Locked<std::optional<TerminalOutcomeIntent>>>()),
      subagent_write_lock(std::monostate{}),
      pending_cache_miss_alert(std::make_shared<rt::Locked<usage::CacheMissAlert>>()) {}

}  // namespace ow::daemon::turn_runner

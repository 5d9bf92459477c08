#include "daemon/turn_runner/runner_attempt.hpp"

namespace ow::daemon::turn_runner {

ProviderAttemptState::ProviderAttemptState()
    : last_usage(std::make_shared<rt::Locked<std::optional<usage::UsageSnapshot>>>()),
      history_estimate(std::make_shared<history::EstimateSlot>()) {}

}  // namespace ow::daemon::turn_runner

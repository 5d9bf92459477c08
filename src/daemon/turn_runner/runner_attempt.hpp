// The provider attempt's part of a turn runner: the cache fingerprint of the current attempt
// and the last usage a provider reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cache_tracking/cache_tracking.hpp"
#include "daemon/usage/usage.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::turn_runner {

struct ProviderAttemptState {
  std::optional<cache_tracking::PendingCacheFingerprint> pending_fingerprint;
  std::optional<std::uint32_t> cache_miss_alert;   // the occupancy that raised it
  std::shared_ptr<rt::Locked<std::optional<usage::UsageSnapshot>>> last_usage =
      std::make_shared<rt::Locked<std::optional<usage::UsageSnapshot>>>();
};

}  // namespace ow::daemon::turn_runner

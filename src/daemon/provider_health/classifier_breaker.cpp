#include "daemon/provider_health/classifier_breaker.hpp"

#include <algorithm>

namespace ow::daemon::provider_health {

std::uint64_t classifier_backoff_secs(std::uint32_t failures) {
  constexpr std::uint64_t kCap = 600;
  if (failures == 0) return 0;
  const std::uint32_t exponent = failures - 1;
  if (exponent >= 63) return kCap;
  const std::uint64_t power = std::uint64_t{1} << exponent;
  if (power > kCap / 30) return kCap;
  return std::min<std::uint64_t>(30 * power, kCap);
}

ClassifierSkip ClassifierBreaker::should_skip(std::uint64_t now_epoch_secs) const {
  if (consecutive_failures > kClassifierDisableAfter) return {ClassifierSkip::Kind::disabled, 0};
  if (consecutive_failures == 0 || !last_failure_at) return {};
  const std::uint64_t elapsed = now_epoch_secs > *last_failure_at ? now_epoch_secs - *last_failure_at : 0;
  const std::uint64_t backoff = classifier_backoff_secs(consecutive_failures);
  if (elapsed < backoff) return {ClassifierSkip::Kind::skip, backoff - elapsed};
  return {};
}

}  // namespace ow::daemon::provider_health

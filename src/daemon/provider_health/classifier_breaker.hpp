// The permission classifier's breaker: after failures the classifier is skipped for a growing
// back-off (30 s doubling, at most 600 s) and, beyond four failures, until a success.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace ow::daemon::provider_health {

inline constexpr std::uint32_t kClassifierDisableAfter = 4;

struct ClassifierSkip {
  enum class Kind : std::uint8_t { proceed, skip, disabled };
  Kind kind = Kind::proceed;
  std::uint64_t remaining_secs = 0;   // skip only
  friend bool operator==(const ClassifierSkip&, const ClassifierSkip&) = default;
};

// 0 for no failure, else min(30 * 2^(n-1), 600).
std::uint64_t classifier_backoff_secs(std::uint32_t failures);

struct ClassifierBreaker {
  std::optional<std::uint64_t> last_failure_at;   // whole seconds since the Unix epoch
  std::uint32_t consecutive_failures = 0;

  ClassifierSkip should_skip(std::uint64_t now_epoch_secs) const;
  void record_failure(std::uint64_t now_epoch_secs) {
    if (consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures;
    last_failure_at = now_epoch_secs;
  }
  void record_success() {
    consecutive_failures = 0;
    last_failure_at.reset();
  }
  friend bool operator==(const ClassifierBreaker&, const ClassifierBreaker&) = default;
};

}  // namespace ow::daemon::provider_health

// FailureReason: why a compaction or a provider attempt failed, as the event stream and the
// compaction-failure metadata of provider errors carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"

namespace ow::core {

struct FailureReason {
  struct NoModelFits {
    friend bool operator==(const NoModelFits&, const NoModelFits&) = default;
  };
  struct ProviderError {
    std::string detail;
    friend bool operator==(const ProviderError&, const ProviderError&) = default;
  };
  struct RateLimited {
    std::optional<std::int64_t> retry_after_seconds;   // producers write only values >= 0
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct EmptySummary {
    friend bool operator==(const EmptySummary&, const EmptySummary&) = default;
  };
  struct InternalError {
    std::string detail;
    friend bool operator==(const InternalError&, const InternalError&) = default;
  };
  std::variant<NoModelFits, ProviderError, RateLimited, EmptySummary, InternalError> v;
  friend bool operator==(const FailureReason&, const FailureReason&) = default;
};
OW_RL_DECLARE(FailureReason);

}  // namespace ow::core

// The flex service tier's breaker: after repeated queue expiries on a provider its requests
// go out on the default tier until an attempt succeeds or fails for another reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/options/request_option_assignments.hpp"

namespace ow::daemon::provider_health {

inline constexpr std::string_view kFlexQueueExpiryCode = "deepinfra_flex_queue_expiry";

struct FlexCircuitBreaker {
  std::map<std::string, std::uint32_t> consecutive_expiries;
  std::uint32_t threshold = 3;

  std::uint32_t consecutive(const std::string& provider) const;
  bool is_downgraded(const std::string& provider) const { return consecutive(provider) >= threshold; }
  void record_flex_queue_expiry(const std::string& provider);
};

struct FlexDecision {
  bool requested = false;
  bool used = false;
  friend bool operator==(const FlexDecision&, const FlexDecision&) = default;
};

// Reads "service_tier"; a tripped breaker rewrites "flex" to "default" in `options`.
FlexDecision prepare_flex_request(core::RequestOptionAssignmentMap* options, const std::string& provider,
                                  const FlexCircuitBreaker& breaker);
// `failure` is null for a successful attempt.
void record_flex_attempt(FlexCircuitBreaker& breaker, const std::string& provider, bool flex_used,
                         const core::ProviderError* failure);

}  // namespace ow::daemon::provider_health

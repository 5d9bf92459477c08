#include "daemon/provider_health/flex_breaker.hpp"

#include <limits>

namespace ow::daemon::provider_health {
namespace {

const core::RequestOptionKey& service_tier_key() {
  static const core::RequestOptionKey key = *core::RequestOptionKey::make("service_tier");
  return key;
}

const std::string* option_text(const core::RequestOptionValue& value) {
  if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value.v)) return &e->value.as_str();
  if (const auto* o = std::get_if<core::RequestOptionValue::Open>(&value.v)) return &o->value.as_str();
  return nullptr;
}

bool is_flex_queue_expiry(const core::ProviderError& error) {
  const auto* other = std::get_if<core::ProviderError::Other>(&error.v);
  return other != nullptr && other->code == kFlexQueueExpiryCode;
}

}  // namespace

std::uint32_t FlexCircuitBreaker::consecutive(const std::string& provider) const {
  auto it = consecutive_expiries.find(provider);
  return it == consecutive_expiries.end() ? 0 : it->second;
}

void FlexCircuitBreaker::record_flex_queue_expiry(const std::string& provider) {
  std::uint32_t& count = consecutive_expiries[provider];
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

FlexDecision prepare_flex_request(core::RequestOptionAssignmentMap* options, const std::string& provider,
                                  const FlexCircuitBreaker& breaker) {
  if (options == nullptr) return {};
  const core::RequestOptionValue* tier = options->get(service_tier_key());
  const std::string* text = tier ? option_text(*tier) : nullptr;
  if (text == nullptr || *text != "flex") return {};
  if (!breaker.is_downgraded(provider)) return {true, true};
  options->insert(service_tier_key(), core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make("default")));
  return {true, false};
}

void record_flex_attempt(FlexCircuitBreaker& breaker, const std::string& provider, bool flex_used,
                         const core::ProviderError* failure) {
  if (failure == nullptr) {
    breaker.consecutive_expiries.erase(provider);
    return;
  }
  if (!flex_used) return;
  if (is_flex_queue_expiry(*failure)) {
    breaker.record_flex_queue_expiry(provider);
  } else {
    breaker.consecutive_expiries.erase(provider);
  }
}

}  // namespace ow::daemon::provider_health

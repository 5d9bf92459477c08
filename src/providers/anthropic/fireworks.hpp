// Fireworks' Anthropic-compatible endpoint: efforts "low", "medium" or "high" (every other level
// is "high"), and thinking switched off only where the model allows it.
#pragma once

#include <expected>
#include <memory>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

namespace fireworks {
// The Messages body with this vendor's reasoning plan.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace fireworks

class FireworksMessagesProvider final : public BearerMessagesVendor {
 public:
  static std::expected<std::shared_ptr<FireworksMessagesProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override {
    return fireworks::build_messages_request(request);
  }

 private:
  using BearerMessagesVendor::BearerMessagesVendor;
};

}  // namespace ow::providers::anthropic

// Zai's Anthropic-compatible endpoint: adaptive thinking with an effort only for the GLM models
// that take one; other levels and models send no reasoning fields at all.
#pragma once

#include <expected>
#include <memory>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

namespace zai {
// The Messages body with this vendor's reasoning plan.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace zai

class AnthropicZaiProvider final : public BearerMessagesVendor {
 public:
  static std::expected<std::shared_ptr<AnthropicZaiProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override {
    return zai::build_messages_request(request);
  }

 private:
  using BearerMessagesVendor::BearerMessagesVendor;
};

}  // namespace ow::providers::anthropic

// DeepSeek's Anthropic-compatible endpoint: reasoning as an effort level only (never adaptive
// thinking), "max" for the top levels, and thinking switched off for a forced tool.
#pragma once

#include <expected>
#include <memory>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

namespace deepseek {
// The Messages body with this vendor's reasoning plan.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace deepseek

class AnthropicDeepseekProvider final : public BearerMessagesVendor {
 public:
  static std::expected<std::shared_ptr<AnthropicDeepseekProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override {
    return deepseek::build_messages_request(request);
  }

 private:
  using BearerMessagesVendor::BearerMessagesVendor;
};

}  // namespace ow::providers::anthropic

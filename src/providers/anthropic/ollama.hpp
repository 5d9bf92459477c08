// Ollama Cloud's Anthropic-compatible endpoint: the effort level passes unchanged, and thinking
// is switched off (for "none" or a forced tool) only where the model allows it.
#pragma once

#include <expected>
#include <memory>

#include "providers/anthropic/vendor.hpp"

namespace ow::providers::anthropic {

namespace ollama {
// The Messages body with this vendor's reasoning plan.
std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request);
}  // namespace ollama

class AnthropicOllamaProvider final : public BearerMessagesVendor {
 public:
  static std::expected<std::shared_ptr<AnthropicOllamaProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  std::expected<MessagesRequest, core::ProviderError> build_request(const TurnRequest& request) const override {
    return ollama::build_messages_request(request);
  }

 private:
  using BearerMessagesVendor::BearerMessagesVendor;
};

}  // namespace ow::providers::anthropic

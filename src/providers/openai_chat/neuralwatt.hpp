// Neuralwatt's OpenAI-compatible endpoint: reasoning through the chat template's switch or
// reasoning_effort, tool-result images resent, and a dynamic catalog read from /models.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace neuralwatt {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace neuralwatt

class NeuralwattChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<NeuralwattChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  // GET /models without a time-out of its own, read by the Neuralwatt catalog parser.
  Task<std::expected<DiscoveredCatalogListing, core::ProviderError>> discover_model_catalog() override;
};

}  // namespace ow::providers::openai_chat

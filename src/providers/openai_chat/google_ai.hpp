// Google AI Studio's OpenAI-compatible endpoint: reasoning left out of the history, and model
// identifiers listed without their "models/" prefix.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace google_ai {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace google_ai

class GoogleAiChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<GoogleAiChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  // The identifiers without a leading "models/", in the listed order.
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;
};

}  // namespace ow::providers::openai_chat

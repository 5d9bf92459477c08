// Moonshot's OpenAI-compatible endpoint: reasoning_effort, usage in the stream, and a refusal to
// switch off thinking it has no field for.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace moonshot {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace moonshot

class MoonshotChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<MoonshotChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
};

}  // namespace ow::providers::openai_chat

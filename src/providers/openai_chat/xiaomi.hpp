// Xiaomi's OpenAI-compatible endpoint: reasoning can only be switched off, with thinking "disabled".
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace xiaomi {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace xiaomi

class XiaomiChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<XiaomiChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
};

}  // namespace ow::providers::openai_chat

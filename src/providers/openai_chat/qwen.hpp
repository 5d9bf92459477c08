// Qwen Cloud's OpenAI-compatible endpoint: enable_thinking off for "none" and forced tools; it
// publishes no model list.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace qwen {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace qwen

class QwenCloudChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<QwenCloudChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  // The service publishes no model list: the default refusal, nothing sent.
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override { return Provider::list_models(); }
};

}  // namespace ow::providers::openai_chat

#include "providers/openai_chat/qwen.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> qwen::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::qwen), request);
}

std::expected<std::shared_ptr<QwenCloudChatCompletionsProvider>, core::ProviderError> QwenCloudChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<QwenCloudChatCompletionsProvider>(vendor_profile(ChatVendor::qwen), config, extra_roots);
}

}  // namespace ow::providers::openai_chat

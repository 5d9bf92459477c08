#include "providers/openai_chat/mistral.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> mistral::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::mistral), request);
}

std::expected<std::shared_ptr<MistralChatCompletionsProvider>, core::ProviderError> MistralChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<MistralChatCompletionsProvider>(vendor_profile(ChatVendor::mistral), config, extra_roots);
}

}  // namespace ow::providers::openai_chat

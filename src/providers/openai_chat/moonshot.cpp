#include "providers/openai_chat/moonshot.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> moonshot::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::moonshot), request);
}

std::expected<std::shared_ptr<MoonshotChatCompletionsProvider>, core::ProviderError> MoonshotChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<MoonshotChatCompletionsProvider>(vendor_profile(ChatVendor::moonshot), config, extra_roots);
}

}  // namespace ow::providers::openai_chat

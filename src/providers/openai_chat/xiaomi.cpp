#include "providers/openai_chat/xiaomi.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> xiaomi::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::xiaomi), request);
}

std::expected<std::shared_ptr<XiaomiChatCompletionsProvider>, core::ProviderError> XiaomiChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<XiaomiChatCompletionsProvider>(vendor_profile(ChatVendor::xiaomi), config, extra_roots);
}

}  // namespace ow::providers::openai_chat

#include "providers/openai_chat/google_ai.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> google_ai::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::google_ai), request);
}

std::expected<std::shared_ptr<GoogleAiChatCompletionsProvider>, core::ProviderError> GoogleAiChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<GoogleAiChatCompletionsProvider>(vendor_profile(ChatVendor::google_ai), config, extra_roots);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> GoogleAiChatCompletionsProvider::list_models() {
  auto fetch = fetch_models();
  auto ids = co_await std::move(fetch);
  if (ids)
    for (std::string& id : *ids)
      if (id.starts_with("models/")) id.erase(0, 7);
  co_return ids;
}

}  // namespace ow::providers::openai_chat

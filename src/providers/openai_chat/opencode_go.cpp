#include "providers/openai_chat/opencode_go.hpp"

#include "base/log/log.hpp"

namespace ow::providers::openai_chat {

std::expected<ChatCompletionsRequest, core::ProviderError> opencode_go::build_chat_request(const TurnRequest& request) {
  return build_profiled_chat_request(vendor_profile(ChatVendor::opencode_go), request);
}

std::expected<std::shared_ptr<OpencodeGoChatCompletionsProvider>, core::ProviderError> OpencodeGoChatCompletionsProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  return make_chat_vendor<OpencodeGoChatCompletionsProvider>(vendor_profile(ChatVendor::opencode_go), config, extra_roots);
}

void OpencodeGoChatCompletionsProvider::apply_session_header(httpc::Request& post, const TurnRequest& request) {
  transport::apply_identity_headers(post, request);
  if (!request.turn_identity) return;
  std::string value = transport::compose_session_header_value(*request.turn_identity);
  if (!transport::is_valid_header_value(value)) {
    OW_LOG_WARN("ostrawind_providers::openai_chat::opencode_go", "could not apply OpenCode Go session header",
                {"error", "invalid HTTP header value"});
    return;
  }
  transport::set_header(post, "x-opencode-session", std::move(value));
}

void OpencodeGoChatCompletionsProvider::apply_turn_headers(httpc::Request& post, const TurnRequest& request) const {
  transport::set_header(post, "Authorization", "Bearer " + key_);
  apply_session_header(post, request);
}

}  // namespace ow::providers::openai_chat

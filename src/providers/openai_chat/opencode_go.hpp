// OpenCode Go's OpenAI-compatible endpoint: thinking switched on or off for all but some GLM
// models, and the session and thread in an x-opencode-session header.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace opencode_go {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace opencode_go

class OpencodeGoChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<OpencodeGoChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  // The identity headers, then x-opencode-session: the session and thread of the turn, bounded.
  static void apply_session_header(httpc::Request& post, const TurnRequest& request);

 protected:
  void apply_turn_headers(httpc::Request& post, const TurnRequest& request) const override;
};

}  // namespace ow::providers::openai_chat

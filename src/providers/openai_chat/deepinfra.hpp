// DeepInfra's OpenAI-compatible endpoint: the requested service tier lowered before the turn starts,
// and the served tier reported in the turn's inference outcome.
#pragma once

#include <expected>
#include <memory>

#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace deepinfra {
// The body of a turn by this vendor's profile.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request);
}  // namespace deepinfra

class DeepInfraChatCompletionsProvider final : public ChatVendorProvider {
 public:
  using ChatVendorProvider::ChatVendorProvider;
  static std::expected<std::shared_ptr<DeepInfraChatCompletionsProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);
  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
};

}  // namespace ow::providers::openai_chat

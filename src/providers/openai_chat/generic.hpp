// The Chat Completions provider for any endpoint that speaks the OpenAI Chat Completions protocol
// without vendor rules, reached with a bearer key, an `api-key` header or no authentication; and
// the stream_turn sequence every Chat Completions provider follows.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/auth.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_chat {

inline constexpr std::string_view kDialect = "openai_chat_completions";
inline constexpr std::string_view kGenericTraceLabel = "chat-generic";

// The base URL joined with "/chat/completions".
std::expected<std::string, core::ProviderError> chat_completions_url(std::string_view base_url);

class ChatCompletionsGenericProvider final : public Provider {
 public:
  // No authentication, or a static key in the BearerToken or AzureApiKey format.
  static std::expected<std::shared_ptr<ChatCompletionsGenericProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  // Always unsupported with the dialect's name: the generic dialect does not describe its bodies.
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;

 private:
  ChatCompletionsGenericProvider() = default;
  config::ProviderConfig config_;
  std::optional<auth::StaticKey> credential_;
  httpc::Client client_;
};

}  // namespace ow::providers::openai_chat

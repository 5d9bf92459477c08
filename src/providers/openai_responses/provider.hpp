// The provider for any endpoint that speaks the OpenAI Responses protocol with a static key
// (Bearer or `api-key`) or without credentials: streamed turns, prompt-cache warming, native
// compaction, request diagnostics and the model list, all against {base}/v1/responses and
// {base}/v1/models where the base loses one trailing "/v1".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/auth.hpp"
#include "providers/openai_responses/wire.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_responses {

inline constexpr std::string_view kProviderLabel = "openai";
inline constexpr std::string_view kDiagnosticsFamily = "openai_responses";
inline constexpr std::uint32_t kWarmMaxOutputTokens = 16;

// Trimmed, trailing "/" removed, then one trailing "/v1" removed.
std::string normalize_responses_base_url(std::string_view base_url);
std::expected<std::string, core::ProviderError> responses_url(std::string_view base_url);

// The diagnostics of a built body under a family label.
ProviderRequestDiagnostics responses_request_diagnostics(std::string family, const OpenAiRequest& body);

class OpenAiResponsesProvider final : public Provider {
 public:
  // No authentication, or a static key in the BearerToken or AzureApiKey format.
  static std::expected<std::shared_ptr<OpenAiResponsesProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots);

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  Task<std::expected<NativeCompactionResult, core::ProviderError>> native_compact(NativeCompactionRequest request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;
  Task<WarmOutcome> warm_prompt_cache(std::shared_ptr<const TurnRequest> request) override;

  // The body a turn sends.
  std::expected<OpenAiRequest, core::ProviderError> build_responses_request(const TurnRequest& request) const;

 private:
  OpenAiResponsesProvider() = default;
  // The POST of a serialised body with the credential and the turn's identity headers.
  std::expected<httpc::Request, core::ProviderError> prepare_post(std::string body, const TurnRequest& request) const;

  config::ProviderConfig config_;
  std::optional<auth::StaticKey> credential_;
  httpc::Client client_;
};

}  // namespace ow::providers::openai_responses

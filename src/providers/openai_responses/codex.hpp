// The Codex account provider: the Responses protocol at "<base URL>/responses" with the access
// token of a Codex login profile, the account, protocol and affinity headers, a zstd body without
// an output cap, a fixed model list, and one renewed token after the service rejected one. One
// preparation serves turns, cache warming and native compaction.
#pragma once

#include <expected>
#include <memory>

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider.hpp"
#include "httpc/client.hpp"
#include "providers/openai_responses/wire.hpp"
#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::codex_auth {
class RefreshManager;
struct RefreshError;
struct CodexTokenRecord;
}  // namespace ow::codex_auth

namespace ow::providers::openai_responses {

inline constexpr std::string_view kCodexLabel = "codex";
inline constexpr std::string_view kCodexDiagnosticsFamily = "codex_responses";
inline constexpr std::string_view kCodexUserAgentPrefix = "codex_cli_rs/0.144.0 ";

// The 22 names `list_models` answers, without a login or the network.
const std::vector<std::string>& codex_model_names();

// The turn's error for a failed token fetch; `native_context` tells whether the request carries a
// native compatibility record.
core::ProviderError refresh_error_for_request(std::string_view profile, const codex_auth::RefreshError& error,
                                              bool native_context);

// "ChatGPT-Account-ID" (a valid header value only), the bearer, the content headers, the Codex
// protocol headers, the identity headers and the affinity headers, in that order.
void apply_codex_headers(httpc::Request& request, const std::optional<std::string>& account_id,
                         const std::string& access_token, const TurnRequest& turn);

class CodexResponsesProvider final : public Provider, public std::enable_shared_from_this<CodexResponsesProvider> {
 public:
  // Needs codex_device authentication.
  static std::expected<std::shared_ptr<CodexResponsesProvider>, core::ProviderError> new_with_roots(
      const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots,
      std::shared_ptr<codex_auth::RefreshManager> refresher);

  Task<std::expected<TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  Task<std::expected<NativeCompactionResult, core::ProviderError>> native_compact(NativeCompactionRequest request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  Task<std::expected<std::vector<std::string>, core::ProviderError>> list_models() override;
  Task<WarmOutcome> warm_prompt_cache(std::shared_ptr<const TurnRequest> request) override;

  // The turn's body: the Responses body without `max_output_tokens`.
  std::expected<OpenAiRequest, core::ProviderError> codex_request_body(const TurnRequest& request) const;
  std::expected<std::string, core::ProviderError> responses_url() const;

  // Nothing without a native context; otherwise its compatibility record's credential-scope
  // fingerprint must be the one this provider computes for the token's account, else
  // "native_portable_conversion_required" (also without an account).
  std::optional<core::ProviderError> validate_native_compatibility(const std::optional<boost::json::value>& context,
                                                                   const codex_auth::CodexTokenRecord& record) const;

  const httpc::Client& client() const { return client_; }
  const std::string& profile() const { return profile_; }
  const std::shared_ptr<codex_auth::RefreshManager>& refresher() const { return refresher_; }

 private:
  CodexResponsesProvider() = default;

  config::ProviderConfig config_;
  std::string profile_;
  httpc::Client client_;
  std::shared_ptr<codex_auth::RefreshManager> refresher_;
};

}  // namespace ow::providers::openai_responses

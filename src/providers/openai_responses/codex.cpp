#include "providers/openai_responses/codex.hpp"

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "codex_auth/refresh.hpp"
#include "providers/credential_scope.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_responses/compaction.hpp"
#include "providers/openai_responses/errors.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/openai_responses/reader.hpp"
#include "providers/openai_responses/request.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::openai_responses {

namespace {

constexpr std::string_view kCodexTarget = "ostrawind_providers::codex";

using Prepared = std::expected<httpc::Request, core::ProviderError>;
using Sent = std::expected<httpc::Response, core::ProviderError>;

bool is_auth_failed(const core::ProviderError& error) { return std::holds_alternative<core::ProviderError::AuthFailed>(error.v); }

core::ProviderError portable_conversion_required() {
  return other_error("native_portable_conversion_required",
                     "native context credentials are incompatible; portable conversion is required");
}

// What one send needs again for its renewal and for the stream's retry: the body does not
// change, only the token and its headers.
struct CodexAttempt {
  std::shared_ptr<const CodexResponsesProvider> provider;
  std::string url;
  std::string compressed;
  std::shared_ptr<const TurnRequest> turn;
  std::optional<boost::json::value> native_context;   // the record the credential scope is checked against
  bool warm = false;                                   // a failed forced refresh maps as if no record were given
};

Task<Prepared> prepare_with_token(const CodexAttempt& attempt, bool force) {
  const CodexResponsesProvider& provider = *attempt.provider;
  auto fetch = force ? provider.refresher()->force_refresh(provider.profile())
                     : provider.refresher()->fresh_access_token(provider.profile());
  auto record = co_await std::move(fetch);
  const bool native_context = attempt.native_context.has_value() && !(force && attempt.warm);
  if (!record) co_return Prepared(std::unexpect, refresh_error_for_request(provider.profile(), *record.error(), native_context));
  if (auto incompatible = provider.validate_native_compatibility(attempt.native_context, *record))
    co_return Prepared(std::unexpect, std::move(*incompatible));
  httpc::Request post;
  post.method = "POST";
  post.url = attempt.url;
  post.body = attempt.compressed;
  apply_codex_headers(post, record->account_id, record->access_token, *attempt.turn);
  co_return post;
}

// One send; after an authentication failure one forced renewal and one more send (with the
// renewed token and the scope checked again), whose outcome is final.
Task<Sent> send_with_auth_retry(CodexAttempt attempt) {
  const httpc::Client client = attempt.provider->client();
  auto preparing = prepare_with_token(attempt, false);
  Prepared first = co_await std::move(preparing);
  if (!first) co_return Sent(std::unexpect, std::move(first.error()));
  auto sending = stream_responses(client, std::move(*first));
  Sent sent = co_await std::move(sending);
  if (sent || !is_auth_failed(sent.error())) co_return sent;
  OW_LOG_INFO(kCodexTarget, "codex request auth error; force-refreshing token and retrying",
              {"profile", attempt.provider->profile()});
  auto renewing = prepare_with_token(attempt, true);
  Prepared second = co_await std::move(renewing);
  if (!second) co_return Sent(std::unexpect, std::move(second.error()));
  auto resending = stream_responses(client, std::move(*second));
  co_return co_await std::move(resending);
}

// The reader's retry: the same turn prepared and sent again.
ResponsesRetry stream_retry(const CodexAttempt& attempt) {
  return [attempt] { return send_with_auth_retry(attempt); };
}

std::expected<std::string, core::ProviderError> compress(const std::string& body) {
  auto compressed = transport::compress_body_zstd(body);
  if (!compressed) return std::unexpected(other_error("zstd_compress", compressed.error()));
  return std::move(*compressed);
}

}  // namespace

const std::vector<std::string>& codex_model_names() {
  static const std::vector<std::string> names = {
      "gpt-5.5",          "gpt-5.6-sol",    "gpt-5.6-sol-1m",  "gpt-5.6-terra",  "gpt-5.6-terra-1m", "gpt-5.6-luna",
      "gpt-5.6-luna-1m",  "gpt-daybreak-blue-latest",          "gpt-6-astra",    "gpt-6-astra-1m",   "gpt-6-sol",
      "gpt-6-sol-1m",     "gpt-6-luna",     "gpt-6-luna-1m",   "gpt-6.1-sol",    "gpt-6.1-sol-1m",   "gpt-6.1-terra",
      "gpt-6.1-terra-1m", "gpt-6.2-astra",  "gpt-6.2-astra-1m", "gpt-6.2-sol",   "gpt-6.2-sol-1m"};
  return names;
}

core::ProviderError refresh_error_for_request(std::string_view profile, const codex_auth::RefreshError& error,
                                              bool native_context) {
  using codex_auth::RefreshError;
  if (std::holds_alternative<RefreshError::AccountChanged>(error.v) && native_context) return portable_conversion_required();
  if (std::holds_alternative<RefreshError::NotLoggedIn>(error.v))
    return core::ProviderError{core::ProviderError::LoginRequired{std::string(profile)}};
  if (const auto* store = std::get_if<RefreshError::TokenStore>(&error.v)) {
    if (store->error.is_lock_timeout()) return other_error("codex_lock_timeout", error.display());
    return other_error("codex_auth", error.display());
  }
  if (std::holds_alternative<RefreshError::Join>(error.v)) return other_error("codex_auth", error.display());
  return core::ProviderError{core::ProviderError::AuthFailed{}};
}

void apply_codex_headers(httpc::Request& request, const std::optional<std::string>& account_id,
                         const std::string& access_token, const TurnRequest& turn) {
  if (account_id && transport::is_valid_header_value(*account_id))
    request.headers.push_back({"ChatGPT-Account-ID", *account_id});
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Content-Encoding", "zstd"});
  request.headers.push_back({"OpenAI-Beta", "codex_cli_rc"});
  request.headers.push_back({"originator", "codex_cli_rs"});
  transport::set_header(request, "User-Agent", std::string(kCodexUserAgentPrefix) + transport::ostrawind_user_agent());
  transport::apply_identity_headers(request, turn);
  if (turn.turn_identity) {
    for (const auto& [name, value] : {std::pair<std::string_view, const std::string*>{"session-id", &turn.turn_identity->session_id},
                                      {"thread-id", &turn.turn_identity->thread_id}}) {
      if (transport::is_valid_header_value(*value)) {
        request.headers.push_back({std::string(name), *value});
      } else {
        OW_LOG_WARN(kCodexTarget, "could not apply Codex affinity header", {"header", name},
                    {"error", "invalid header value"});
      }
    }
  }
}

std::expected<std::shared_ptr<CodexResponsesProvider>, core::ProviderError> CodexResponsesProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots,
    std::shared_ptr<codex_auth::RefreshManager> refresher) {
  const auto* device = config.auth ? std::get_if<config::RuntimeProviderAuthConfig::CodexDevice>(&config.auth->v) : nullptr;
  if (!device || !refresher) return std::unexpected(other_error("auth_kind_mismatch", "Codex providers require codex_device auth"));
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  std::shared_ptr<CodexResponsesProvider> provider(new CodexResponsesProvider());
  provider->config_ = config;
  provider->profile_ = device->profile.as_str();
  provider->client_ = std::move(client);
  provider->refresher_ = std::move(refresher);
  return provider;
}

std::expected<OpenAiRequest, core::ProviderError> CodexResponsesProvider::codex_request_body(const TurnRequest& request) const {
  auto lowered = lowering::lower_request_options(request, lowering::Route::codex_responses, config_.api_type);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  return build_openai_request(request, std::nullopt, request.instructions, config_.prompt_cache_key, *lowered);
}

std::expected<std::string, core::ProviderError> CodexResponsesProvider::responses_url() const {
  return transport::provider_endpoint_url(config_.url, "/responses");
}

std::optional<core::ProviderError> CodexResponsesProvider::validate_native_compatibility(
    const std::optional<boost::json::value>& context, const codex_auth::CodexTokenRecord& record) const {
  if (!context) return std::nullopt;
  auto compatibility = rl::try_from_value<core::NativeCompatibilityV1>(*context);
  if (!compatibility) return portable_conversion_required();
  const std::optional<std::string> scope = providers::provider_credential_scope(config_, record.account_id);
  if (!scope) return portable_conversion_required();
  const std::string fingerprint = providers::native_scope_fingerprint(compatibility->catalog_name, compatibility->endpoint,
                                                                      compatibility->wire_model, *scope);
  if (fingerprint != compatibility->credential_scope_fingerprint) return portable_conversion_required();
  return std::nullopt;
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> CodexResponsesProvider::stream_turn(std::shared_ptr<const TurnRequest> shared) {
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  const TurnRequest& request = *shared;
  OW_LOG_INFO(kCodexTarget, "stream_turn", {"model", request.model.provider_name});
  OW_CO_TRY(auto built, codex_request_body(request));
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto compressed, compress(*body));
  OW_CO_TRY(auto url, responses_url());
  CodexAttempt attempt{shared_from_this(), std::move(url), std::move(compressed), shared,
                       request.native_compaction_context, false};
  ResponsesRetry retry = stream_retry(attempt);
  auto sending = send_with_auth_retry(std::move(attempt));
  Sent response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, std::move(response.error()));
  co_return spawn_responses_reader(std::move(*response), std::string(kCodexLabel), request.model.provider_name,
                                   resolved_selection_for_turn(request), nullptr, std::move(retry));
}

Task<WarmOutcome> CodexResponsesProvider::warm_prompt_cache(std::shared_ptr<const TurnRequest> request) {
  OW_CO_TRY(auto built, codex_request_body(*request));
  OpenAiRequest warm = warm_request_body(std::move(built), std::nullopt);
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(*request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(warm), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return WarmOutcome(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  OW_CO_TRY(auto compressed, compress(*body));
  OW_CO_TRY(auto url, responses_url());
  CodexAttempt attempt{shared_from_this(), std::move(url), std::move(compressed), request,
                       request->native_compaction_context, true};
  ResponsesRetry retry = stream_retry(attempt);
  auto sending = send_with_auth_retry(std::move(attempt));
  Sent response = co_await std::move(sending);
  if (!response) co_return WarmOutcome(std::unexpect, std::move(response.error()));
  UsageSlot slot = new_usage_slot();
  TurnStreamPtr stream = spawn_responses_reader(std::move(*response), std::string(kCodexLabel), request->model.provider_name,
                                                resolved_selection_for_turn(*request), slot, std::move(retry));
  auto drain = send_warm_request(std::move(stream), slot);
  co_return co_await std::move(drain);
}

Task<std::expected<NativeCompactionResult, core::ProviderError>> CodexResponsesProvider::native_compact(
    NativeCompactionRequest request) {
  using Result = std::expected<NativeCompactionResult, core::ProviderError>;
  OW_CO_TRY(auto built, build_native_compaction_request(request.request));
  auto [body, retained] = std::move(built);
  // Always in place: the compaction body is bounded by the retention budget.
  auto text = rl::try_to_json(body);
  if (!text) co_return Result(std::unexpect, other_error("native_compaction_serialize", text.error().what()));
  OW_CO_TRY(auto compressed, compress(*text));
  OW_CO_TRY(auto url, responses_url());
  // The scope is checked against the record the new boundary will carry.
  CodexAttempt attempt{shared_from_this(), std::move(url), std::move(compressed),
                       std::make_shared<const TurnRequest>(std::move(request.request)),
                       std::move(request.native_compaction_context), false};
  auto sending = send_with_auth_retry(std::move(attempt));
  Sent response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, std::move(response.error()));
  auto read = native_compaction_stream(std::move(*response), std::move(retained));
  co_return co_await std::move(read);
}

ProviderRequestDiagnostics CodexResponsesProvider::request_diagnostics(const TurnRequest& request) const {
  auto built = codex_request_body(request);
  if (!built) return ProviderRequestDiagnostics::unsupported(std::string(kCodexDiagnosticsFamily));
  return responses_request_diagnostics(std::string(kCodexDiagnosticsFamily), *built);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> CodexResponsesProvider::list_models() {
  co_return codex_model_names();
}

}  // namespace ow::providers::openai_responses

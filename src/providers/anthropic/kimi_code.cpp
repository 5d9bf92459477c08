#include "providers/anthropic/kimi_code.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "kimi_auth/refresh.hpp"
#include "providers/anthropic/diagnostics.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/anthropic/stream.hpp"
#include "providers/auth.hpp"
#include "providers/lowering.hpp"
#include "providers/outcome.hpp"
#include "providers/serialize_offload.hpp"

namespace ow::providers::anthropic {

namespace {

constexpr std::string_view kKimiTarget = "ostrawind_providers::anthropic::kimi_code";
constexpr std::size_t kLoggedBodyChars = 512;

std::string kimi_logged_body(const std::string& body) {
  if (body.size() <= kLoggedBodyChars) return body;
  std::size_t cut = kLoggedBodyChars;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;   // whole characters
  return body.substr(0, cut) + "\n...[truncated]";
}

bool kimi_effort_model(std::string_view model) {
  return model == "k3" || model == "k3.1-pro" || model == "k3.1-pro-highspeed";
}

ProviderError kimi_transport(std::string message) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::nullopt}};
}

using TokenResult = std::expected<std::string, ProviderError>;

// The credential of one attempt: the key, or the manager's token (forced after a rejection).
Task<TokenResult> kimi_credential(KimiCodeAuth auth, bool force) {
  if (auto* key = std::get_if<KimiCodeAuth::StaticKey>(&auth.v)) co_return key->key;
  auto& device = std::get<KimiCodeAuth::KimiCodeDevice>(auth.v);
  auto fetch = force ? device.manager->force_refresh(device.profile) : device.manager->fresh_access_token(device.profile);
  auto record = co_await std::move(fetch);
  if (!record) co_return TokenResult(std::unexpect, refresh_error_to_provider(device.profile, *record.error()));
  co_return std::move(record->access_token);
}

bool is_auth_failed(const std::optional<TurnStreamItem>& item) {
  return item && !*item && std::holds_alternative<ProviderError::AuthFailed>(item->error().v);
}

// Sends on its first poll; renews the credential once when the first item is an authentication
// failure and nothing has been passed on, then forwards the second attempt as it comes.
class KimiCodeTurnStream final : public TurnStream {
 public:
  KimiCodeTurnStream(std::shared_ptr<const TurnRequest> request, std::string token, std::string url, std::string body,
                     KimiCodeAuth auth, httpc::Client client)
      : request_(std::move(request)),
        token_(std::move(token)),
        url_(std::move(url)),
        body_(std::move(body)),
        model_(request_->model.provider_name),
        auth_(std::move(auth)),
        client_(std::move(client)) {}

  Task<std::optional<TurnStreamItem>> next() override {
    if (done_) co_return std::nullopt;
    if (!inner_) open();
    auto first = inner_->next();
    std::optional<TurnStreamItem> item = co_await std::move(first);
    if (!forwarded_ && !retried_ && is_auth_failed(item)) {
      retried_ = true;
      OW_LOG_INFO(kKimiTarget, "kimi code stream auth error; force-refreshing token and retrying", {"model", model_});
      auto renewing = kimi_credential(auth_, true);
      TokenResult renewed = co_await std::move(renewing);
      if (!renewed) {
        done_ = true;
        co_return TurnStreamItem(std::unexpect, std::move(renewed.error()));
      }
      token_ = std::move(*renewed);
      open();
      auto second = inner_->next();
      item = co_await std::move(second);
    }
    if (item) forwarded_ = true;
    co_return item;
  }

 private:
  void open() {
    httpc::Request post = httpc::Request::json("POST", url_, body_);
    transport::set_header(post, "anthropic-version", std::string(kAnthropicVersion));
    transport::set_header(post, "Authorization", "Bearer " + token_);
    transport::apply_identity_headers(post, *request_);
    inner_ = open_messages_stream(client_, std::move(post), std::string(kKimiCodeStreamLabel), model_,
                                  resolved_selection_for_turn(*request_));
  }

  std::shared_ptr<const TurnRequest> request_;
  std::string token_;
  std::string url_;
  std::string body_;
  std::string model_;
  KimiCodeAuth auth_;
  httpc::Client client_;
  TurnStreamPtr inner_;
  bool forwarded_ = false;
  bool retried_ = false;
  bool done_ = false;
};

}  // namespace

namespace kimi_code {

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::anthropic_messages, config::ApiType::KimiCodeMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  ThinkingPlan plan;
  std::optional<std::string> effort;
  if (request.reasoning_effort) {
    const std::string_view level = request.reasoning_effort->as_str();
    if (request.reasoning_effort->is_none_level()) {
      plan.type = "disabled";
    } else if (kimi_effort_model(request.model.provider_name) && (level == "low" || level == "high" || level == "max")) {
      plan = ThinkingPlan{"adaptive", "summarized", std::nullopt};
      effort = std::string(level);
    }
  }
  MessagesRequest body = anthropic::build_messages_request(request, plan, std::move(effort), false, false, *lowered);
  if (body.thinking && body.thinking->type == "disabled") body.thinking->display.reset();
  return body;
}

}  // namespace kimi_code

ProviderError refresh_error_to_provider(std::string_view profile, const kimi_auth::RefreshError& error) {
  using kimi_auth::DeviceAuthError;
  using kimi_auth::RefreshError;
  if (std::holds_alternative<RefreshError::NotLoggedIn>(error.v))
    return ProviderError{ProviderError::LoginRequired{std::string(profile)}};
  if (const auto* store = std::get_if<RefreshError::TokenStore>(&error.v)) {
    if (store->error.is_lock_timeout()) return other_error("kimi_code_lock_timeout", error.display());
    return other_error("kimi_code_auth", error.display());
  }
  if (std::holds_alternative<RefreshError::Join>(error.v)) return other_error("kimi_code_auth", error.display());
  const DeviceAuthError& device = std::get<RefreshError::DeviceAuth>(error.v).error;
  return std::visit(
      [&](const auto& e) -> ProviderError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DeviceAuthError::Url>) {
          return other_error("kimi_code_auth_url", device.display());
        } else if constexpr (std::is_same_v<T, DeviceAuthError::Http>) {
          if (e.status == 429) {
            OW_LOG_WARN(kKimiTarget, "kimi code token refresh rate limited", {"status", e.status});
            return ProviderError{ProviderError::RateLimited{std::nullopt}};
          }
          if (e.status < 500) {
            OW_LOG_WARN(kKimiTarget, "kimi code token refresh rejected by auth server", {"status", e.status},
                        {"body", kimi_logged_body(e.body)});
            return ProviderError{ProviderError::AuthFailed{}};
          }
          OW_LOG_WARN(kKimiTarget, "kimi code token refresh server error", {"status", e.status},
                      {"body", kimi_logged_body(e.body)});
          return kimi_transport(fmt::format("kimi code token refresh server error ({})", e.status));
        } else if constexpr (std::is_same_v<T, DeviceAuthError::InvalidJson>) {
          // The body of a 2xx token answer may hold tokens: only its length is logged.
          OW_LOG_WARN(kKimiTarget, "kimi code token refresh returned malformed response", {"endpoint", e.endpoint},
                      {"body", e.body});
          return ProviderError{ProviderError::ProtocolMalformed{e.endpoint + " returned malformed token response"}};
        } else if constexpr (std::is_same_v<T, DeviceAuthError::Failed>) {
          OW_LOG_WARN(kKimiTarget, "kimi code token refresh protocol error", {"error", device.display()});
          return ProviderError{ProviderError::AuthFailed{}};
        } else {
          OW_LOG_WARN(kKimiTarget, "kimi code token refresh network error", {"error", device.display()});
          return kimi_transport("kimi code token refresh network error");
        }
      },
      device.v);
}

std::expected<std::shared_ptr<AnthropicKimiCodeProvider>, core::ProviderError> AnthropicKimiCodeProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots,
    std::shared_ptr<kimi_auth::KimiRefreshManager> manager) {
  KimiCodeAuth auth;
  if (auto key = config.static_key_auth()) {
    if (key->second != config::AuthFormat::bearer_token)
      return std::unexpected(other_error("auth_format_mismatch", std::string("Kimi Code provider expected BearerToken, got ")
                                                                     .append(auth::auth_format_name(key->second))));
    auth.v = KimiCodeAuth::StaticKey{std::move(key->first)};
  } else if (const auto* device = config.auth ? std::get_if<config::RuntimeProviderAuthConfig::KimiCodeDevice>(&config.auth->v)
                                              : nullptr;
             device && manager) {
    auth.v = KimiCodeAuth::KimiCodeDevice{device->profile.as_str(), std::move(manager)};
  } else {
    return std::unexpected(
        other_error("auth_kind_mismatch", "Kimi Code provider requires static_key (bearer) or kimi_code_device auth"));
  }
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  std::shared_ptr<AnthropicKimiCodeProvider> provider(new AnthropicKimiCodeProvider());
  provider->base_url_ = config.url;
  provider->auth_ = std::move(auth);
  provider->client_ = std::move(client);
  return provider;
}

Task<std::expected<TurnStreamPtr, core::ProviderError>> AnthropicKimiCodeProvider::stream_turn(
    std::shared_ptr<const TurnRequest> shared) {
  using Result = std::expected<TurnStreamPtr, core::ProviderError>;
  const TurnRequest& request = *shared;
  OW_CO_TRY(auto url, messages_url(base_url_));
  OW_CO_TRY(auto built, kimi_code::build_messages_request(request));
  OW_LOG_DEBUG(kKimiTarget, "starting Kimi Code streaming turn", {"provider_url", base_url_},
               {"model", request.model.provider_name}, {"history_len", request.messages.size()},
               {"has_tools", built.tools.has_value() && !built.tools->empty()},
               {"has_tool_choice", built.tool_choice.has_value()});
  const std::uint64_t estimate = serialize_offload::estimate_serialized_size(request);
  auto serialize = serialize_offload::serialize_offloaded(std::move(built), estimate);
  auto body = co_await std::move(serialize);
  if (!body) co_return Result(std::unexpect, serialize_offload::to_provider_error(std::move(body.error())));
  // After the body: a turn whose body fails never touches the token file or the account server.
  auto fetch = kimi_credential(auth_, false);
  TokenResult token = co_await std::move(fetch);
  if (!token) co_return Result(std::unexpect, std::move(token.error()));
  co_return TurnStreamPtr(std::make_unique<KimiCodeTurnStream>(std::move(shared), std::move(*token), std::move(url),
                                                               std::move(*body), auth_, client_));
}

ProviderRequestDiagnostics AnthropicKimiCodeProvider::request_diagnostics(const TurnRequest& request) const {
  auto built = kimi_code::build_messages_request(request);
  if (!built) return ProviderRequestDiagnostics::unsupported(std::string(kDialect));
  return messages_request_diagnostics(std::string(kDialect), *built);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> AnthropicKimiCodeProvider::list_models() {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto fetch = kimi_credential(auth_, false);
  TokenResult token = co_await std::move(fetch);
  if (!token) co_return Result(std::unexpect, std::move(token.error()));
  auto url = transport::provider_endpoint_url(base_url_, "/v1/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  transport::set_header(get, "anthropic-version", std::string(kAnthropicVersion));
  transport::set_header(get, "Authorization", "Bearer " + *token);
  auto listing = transport::fetch_model_list(client_, std::move(get));
  co_return co_await std::move(listing);
}

}  // namespace ow::providers::anthropic

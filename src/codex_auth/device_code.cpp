#include "codex_auth/device_code.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"

namespace ow::codex_auth {

OW_RL_DEFINE(TokenResponse,
  record<TokenResponse>("CodexTokenResponse", no_positional,
    field<&TokenResponse::access_token>("access_token"),
    field<&TokenResponse::refresh_token>("refresh_token"),
    field<&TokenResponse::expires_at>("expires_at"),
    field<&TokenResponse::refresh_token_expires_at>("refresh_token_expires_at"),
    field<&TokenResponse::id_token>("id_token")))

namespace {

constexpr std::string_view kCodexDeviceTarget = "ostrawind_codex_auth::device_code";
constexpr std::chrono::seconds kCodexRefreshTimeout{30};
// Seconds of year 1 and year 9999: beyond them an instant has no RFC 3339 text.
constexpr std::int64_t kMinSeconds = -62'135'596'800;
constexpr std::int64_t kMaxSeconds = 253'402'300'799;

std::optional<boost::json::object> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  const std::string_view segment = rest.substr(0, rest.find('.'));
  auto bytes = base::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

std::optional<base::Timestamp> exp_of(const boost::json::object& claims) {
  const auto* exp = claims.if_contains("exp");
  if (!exp) return std::nullopt;
  std::int64_t seconds = 0;
  if (exp->is_int64()) seconds = exp->as_int64();
  else if (exp->is_uint64() && exp->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) seconds = static_cast<std::int64_t>(exp->as_uint64());
  else return std::nullopt;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return base::Timestamp{seconds, 0};
}

// The first candidate key's value that is a string: the top-level member when present, else the
// auth claim's. A present value of another type moves on to the next key.
std::optional<std::string> claim_text(const boost::json::object& claims, const boost::json::object* auth,
                                      std::initializer_list<std::string> keys) {
  for (const std::string& key : keys) {
    const boost::json::value* value = claims.if_contains(key);
    if (!value && auth) value = auth->if_contains(key);
    if (value && value->is_string()) return std::string(value->as_string());
  }
  return std::nullopt;
}

}  // namespace

std::string DeviceAuthError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Transport>) return "device auth transport error: " + e.message;
        else if constexpr (std::is_same_v<T, Url>) return "device auth url error: " + e.message;
        else if constexpr (std::is_same_v<T, Http>)
          return fmt::format("{} returned HTTP {} {}: {}", e.endpoint, e.status, httpc::reason_phrase(e.status), e.body);
        else if constexpr (std::is_same_v<T, InvalidJson>)
          return fmt::format("{} returned a response body that was not valid JSON: {}\n\nResponse body:\n{}", e.endpoint,
                             e.error, e.body);
        else if constexpr (std::is_same_v<T, Failed>) return "device auth failed: " + e.message;
        else return "codex account changed from " + core::debug_quote(e.previous) + " to " + core::debug_quote(e.current);
      },
      v);
}

std::optional<base::Timestamp> parse_jwt_exp(std::string_view token) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  return exp_of(*claims);
}

std::optional<IdTokenClaims> parse_id_token_claims(std::string_view token, std::string_view claim_url) {
  auto claims = jwt_claims(token);
  if (!claims) return std::nullopt;
  const boost::json::object* auth = nullptr;
  if (!claim_url.empty())
    if (const auto* value = claims->if_contains(claim_url); value && value->is_object()) auth = &value->as_object();
  IdTokenClaims out;
  out.account_id = claim_text(*claims, auth, {"chatgpt_account_id"});
  out.plan_type = claim_text(*claims, auth, {"chatgpt_plan_type", std::string(claim_url) + "/plan_type", "plan_type"});
  const boost::json::value* fedramp = claims->if_contains("chatgpt_account_is_fedramp");
  if (!fedramp && auth) fedramp = auth->if_contains("chatgpt_account_is_fedramp");
  out.is_fedramp_account = fedramp && fedramp->is_bool() && fedramp->as_bool();
  out.expires_at = exp_of(*claims);
  return out;
}

std::expected<TokenResponse, DeviceAuthError> parse_token_response(std::string_view endpoint, std::string_view body) {
  auto parsed = rl::try_from_json<TokenResponse>(body);
  if (parsed) return std::move(*parsed);
  // The reader's message may quote what it read; only its position and the length are kept.
  std::string error = parsed.error().pos ? fmt::format("malformed token answer at line {} column {}", parsed.error().pos->line,
                                                       parsed.error().pos->column)
                                         : std::string("malformed token answer");
  return std::unexpected(DeviceAuthError{
      DeviceAuthError::InvalidJson{std::string(endpoint), std::move(error), fmt::format("<{} bytes>", body.size())}});
}

std::expected<CodexTokenRecord, DeviceAuthError> refreshed_record(const CodexTokenRecord& stored, const TokenResponse& answer,
                                                                  std::string_view claim_url, base::Timestamp now) {
  std::optional<IdTokenClaims> claims;
  if (answer.id_token) claims = parse_id_token_claims(*answer.id_token, claim_url);
  if (claims && stored.account_id && claims->account_id != stored.account_id)
    return std::unexpected(
        DeviceAuthError{DeviceAuthError::AccountChanged{*stored.account_id, claims->account_id.value_or("")}});
  CodexTokenRecord record = stored;
  if (claims) {
    if (claims->account_id) record.account_id = claims->account_id;
    if (claims->plan_type) record.plan_type = claims->plan_type;
    record.is_fedramp_account = claims->is_fedramp_account;
  }
  record.access_token = answer.access_token;
  if (answer.expires_at) record.access_token_expires_at = answer.expires_at;
  else if (claims && claims->expires_at) record.access_token_expires_at = claims->expires_at;
  if (answer.refresh_token) record.refresh_token = *answer.refresh_token;
  if (answer.refresh_token_expires_at) record.refresh_token_expires_at = answer.refresh_token_expires_at;
  record.last_refresh = now;
  return record;
}

rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> refresh(DeviceAuthService service, CodexTokenRecord stored,
                                                                   base::Timestamp now) {
  using Result = std::expected<CodexTokenRecord, DeviceAuthError>;
  if (!service.issuer_url) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{"no issuer configured"}});
  auto parsed = boost::urls::parse_uri(*service.issuer_url);
  if (!parsed) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{parsed.error().message()}});
  boost::urls::url url(*parsed);
  url.set_encoded_path("/oauth/token");
  url.remove_query();
  url.remove_fragment();
  boost::json::object body;
  body["grant_type"] = "refresh_token";
  body["client_id"] = service.client_id;
  body["refresh_token"] = stored.refresh_token;
  httpc::Request request = httpc::Request::json("POST", std::string(url.buffer()), boost::json::serialize(body));
  request.timeout = kCodexRefreshTimeout;
  OW_LOG_DEBUG(kCodexDeviceTarget, "refreshing codex token", {"url", request.url});
  auto sending = service.client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{response.error().display()}});
  auto reading = response->body.read_all(4u << 20);
  auto text = co_await std::move(reading);
  if (!text) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{text.error().display()}});
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Http{std::string(kRefreshEndpointLabel), response->status,
                                                                            std::move(*text)}});
  OW_CO_TRY(auto answer, parse_token_response(kRefreshEndpointLabel, *text));
  co_return refreshed_record(stored, answer, service.claim_url, now);
}

}  // namespace ow::codex_auth

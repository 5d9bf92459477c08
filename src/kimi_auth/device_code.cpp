#include "kimi_auth/device_code.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/try.hpp"

namespace ow::kimi_auth {

OW_RL_DEFINE(TokenEndpointResponse,
  record<TokenEndpointResponse>("KimiTokenEndpointResponse", no_positional,
    field<&TokenEndpointResponse::access_token>("access_token"),
    field<&TokenEndpointResponse::refresh_token>("refresh_token"),
    field<&TokenEndpointResponse::expires_in>("expires_in"),
    field<&TokenEndpointResponse::scope>("scope"),
    field<&TokenEndpointResponse::token_type>("token_type")))

namespace {

constexpr std::string_view kDeviceCodeTarget = "ostrawind_kimi_auth::device_code";
constexpr std::chrono::seconds kRefreshTimeout{30};
// Far beyond any real lifetime, and small enough that adding it to now never overflows.
constexpr std::int64_t kMaxExpiresIn = std::int64_t{1} << 40;

std::optional<base::Timestamp> expiry_after(base::Timestamp now, std::optional<std::int64_t> expires_in, bool& out_of_range) {
  out_of_range = false;
  if (!expires_in) return std::nullopt;
  if (*expires_in < -kMaxExpiresIn || *expires_in > kMaxExpiresIn) {
    out_of_range = true;
    return std::nullopt;
  }
  return base::Timestamp{now.seconds + *expires_in, now.nanos};
}

}  // namespace

std::string_view default_token_type() { return "Bearer"; }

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
        else return "device auth failed: " + e.message;
      },
      v);
}

KimiTokenRecord build_token_record(const TokenEndpointResponse& answer, std::string_view auth_host_url,
                                   std::string_view client_id, base::Timestamp now) {
  std::string issuer = account_files::with_root_path(auth_host_url);
  bool out_of_range = false;
  KimiTokenRecord record;
  record.version = 1;
  record.issuer = std::move(issuer);
  record.client_id = std::string(client_id);
  record.access_token = answer.access_token;
  record.access_token_expires_at = expiry_after(now, answer.expires_in, out_of_range);
  record.refresh_token = answer.refresh_token.value_or("");
  record.scope = answer.scope;
  record.token_type = answer.token_type.value_or(std::string(default_token_type()));
  record.last_refresh = now;
  return record;
}

std::expected<KimiTokenRecord, DeviceAuthError> refreshed_record(const KimiTokenRecord& stored,
                                                                 const TokenEndpointResponse& answer, base::Timestamp now) {
  bool out_of_range = false;
  auto expires = expiry_after(now, answer.expires_in, out_of_range);
  if (out_of_range)
    return std::unexpected(DeviceAuthError{DeviceAuthError::InvalidJson{
        std::string(kRefreshEndpointLabel), "expires_in is out of range", "<expires_in out of range>"}});
  KimiTokenRecord record = stored;
  record.access_token = answer.access_token;
  record.access_token_expires_at = expires;
  if (answer.refresh_token) record.refresh_token = *answer.refresh_token;
  if (answer.scope) record.scope = answer.scope;
  record.token_type = answer.token_type.value_or(std::string(default_token_type()));
  record.last_refresh = now;
  return record;
}

std::expected<TokenEndpointResponse, DeviceAuthError> parse_token_answer(std::string_view endpoint, std::string_view body) {
  auto parsed = rl::try_from_json<TokenEndpointResponse>(body);
  if (parsed) return std::move(*parsed);
  // The reader's message may quote what it read; only its position and the length are kept.
  std::string error = parsed.error().pos ? fmt::format("malformed token answer at line {} column {}", parsed.error().pos->line,
                                                       parsed.error().pos->column)
                                         : std::string("malformed token answer");
  return std::unexpected(DeviceAuthError{
      DeviceAuthError::InvalidJson{std::string(endpoint), std::move(error), fmt::format("<{} bytes>", body.size())}});
}

rt::Task<std::expected<KimiTokenRecord, DeviceAuthError>> refresh(KimiDeviceAuthService service,
                                                                  KimiTokenRecord stored, base::Timestamp now) {
  using Result = std::expected<KimiTokenRecord, DeviceAuthError>;
  if (!service.auth_host_url) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{"no auth host configured"}});
  auto parsed = boost::urls::parse_uri(*service.auth_host_url);
  if (!parsed) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{parsed.error().message()}});
  boost::urls::url url(*parsed);
  url.set_encoded_path("/api/oauth/token");
  url.remove_query();
  url.remove_fragment();
  httpc::Request request;
  request.method = "POST";
  request.url = std::string(url.buffer());
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = "grant_type=refresh_token&client_id=" + form_encode(service.client_id) +
                 "&refresh_token=" + form_encode(stored.refresh_token);
  request.timeout = kRefreshTimeout;
  OW_LOG_DEBUG(kDeviceCodeTarget, "refreshing kimi code token", {"url", request.url});
  auto sending = service.client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{response.error().display()}});
  auto reading = response->body.read_all(4u << 20);
  auto body = co_await std::move(reading);
  if (!body) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{body.error().display()}});
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Http{std::string(kRefreshEndpointLabel), response->status,
                                                                            std::move(*body)}});
  OW_CO_TRY(auto answer, parse_token_answer(kRefreshEndpointLabel, *body));
  co_return refreshed_record(stored, answer, now);
}

}  // namespace ow::kimi_auth

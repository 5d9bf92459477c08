#include "codex_auth/device_login.hpp"

#include <charconv>

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "account_files/form_body.hpp"
#include "rt/time.hpp"

namespace ow::codex_auth {

namespace json = boost::json;

namespace {

constexpr std::string_view kDeviceLoginTarget = "ostrawind_codex_auth::device_login";
constexpr std::size_t kBodyLimit = 4u << 20;

using Failure = DeviceAuthError;

Failure transport(std::string message) { return Failure{Failure::Transport{std::move(message)}}; }
Failure invalid_json(std::string_view endpoint, std::string error, std::string body) {
  return Failure{Failure::InvalidJson{std::string(endpoint), std::move(error), std::move(body)}};
}

base::Timestamp utc_now(const rt::Clock& clock) { return base::Timestamp::from_system(clock.utc_now()); }

// The member under exactly one of `keys`; two of them are a duplicate field.
std::expected<const json::value*, std::string> one_of(const json::object& object, std::initializer_list<std::string_view> keys) {
  const json::value* found = nullptr;
  for (std::string_view key : keys) {
    const json::value* value = object.if_contains(key);
    if (!value) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", *keys.begin()));
    found = value;
  }
  return found;
}

std::expected<std::string, std::string> required_text(const json::object& object, std::string_view name,
                                                      std::initializer_list<std::string_view> keys) {
  auto value = OW_TRY(one_of(object, keys));
  if (!value) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return std::string(value->as_string());
}

std::expected<std::optional<base::Timestamp>, std::string> optional_time(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a date-time string", key));
  auto parsed = base::parse_rfc3339(value->as_string());
  if (!parsed) return std::unexpected(fmt::format("invalid date-time for `{}`: {}", key, parsed.error().message));
  return *parsed;
}

// The interval reader: a non-negative integer, or its decimal text with one optional "+".
std::expected<std::uint64_t, std::string> deserialize_u64_or_string(const json::value& value) {
  if (value.is_uint64()) return value.as_uint64();
  if (value.is_int64()) {
    if (value.as_int64() < 0) return std::unexpected(std::string("expected non-negative integer"));
    return static_cast<std::uint64_t>(value.as_int64());
  }
  if (value.is_double()) return std::unexpected(std::string("expected non-negative integer"));
  if (value.is_string()) {
    std::string_view text = value.as_string();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("expected u64 string: cannot parse integer from empty string"));
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range)
      return std::unexpected(std::string("expected u64 string: number too large to fit in target type"));
    if (ec != std::errc() || end != text.data() + text.size())
      return std::unexpected(std::string("expected u64 string: invalid digit found in string"));
    return out;
  }
  return std::unexpected("expected u64 number or string, got " + json::serialize(value));
}

}  // namespace

std::expected<RawDeviceLoginChallenge, std::string> parse_raw_challenge(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return std::unexpected(ec.message());
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  const json::object& object = value.as_object();
  RawDeviceLoginChallenge raw;
  auto url = OW_TRY(one_of(object, {"verificationUrl", "verification_uri", "verification_url"}));
  if (url && !url->is_null()) {
    if (!url->is_string()) return std::unexpected(std::string("invalid type for `verificationUrl`: expected a string"));
    raw.verification_url = std::string(url->as_string());
  }
  auto user_code = required_text(object, "user_code", {"user_code", "usercode"});
  if (!user_code) return std::unexpected(user_code.error());
  raw.user_code = std::move(*user_code);
  auto device_auth_id = required_text(object, "device_auth_id", {"device_auth_id"});
  if (!device_auth_id) return std::unexpected(device_auth_id.error());
  raw.device_auth_id = std::move(*device_auth_id);
  const json::value* interval = object.if_contains("interval");
  if (!interval) return std::unexpected(std::string("missing field `interval`"));
  auto seconds = OW_TRY(deserialize_u64_or_string(*interval));
  raw.interval = seconds;
  auto expires = OW_TRY(optional_time(object, "expires_at"));
  raw.expires_at = expires;
  return raw;
}

std::expected<DeviceLoginChallenge, DeviceAuthError> RawDeviceLoginChallenge::into_challenge(std::string_view issuer_url,
                                                                                             base::Timestamp now) const {
  DeviceLoginChallenge challenge;
  if (verification_url) {
    challenge.verification_url = *verification_url;
  } else {
    auto page = OW_TRY(issuer_endpoint(issuer_url, "/codex/device"));
    challenge.verification_url = std::move(page);
  }
  challenge.user_code = user_code;
  challenge.device_auth_id = device_auth_id;
  challenge.interval = interval;
  challenge.expires_at = expires_at.value_or(base::Timestamp{now.seconds + 15 * 60, now.nanos});
  return challenge;
}

std::expected<TokenExchangePayload, DeviceAuthError> parse_exchange_payload(std::string_view body) {
  // The answer carries tokens: the error keeps the decoder's position-free message and the length.
  const auto fail = [&](std::string error) {
    return std::unexpected(invalid_json(kExchangeEndpointLabel, std::move(error), fmt::format("<{} bytes>", body.size())));
  };
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return fail(ec.message());
  if (!value.is_object()) return fail("invalid type: expected a JSON object");
  const json::object& object = value.as_object();
  TokenExchangePayload payload;
  auto access = required_text(object, "access_token", {"access_token"});
  if (!access) return fail(access.error());
  payload.access_token = std::move(*access);
  auto refresh = required_text(object, "refresh_token", {"refresh_token"});
  if (!refresh) return fail(refresh.error());
  payload.refresh_token = std::move(*refresh);
  auto expires = optional_time(object, "expires_at");
  if (!expires) return fail(expires.error());
  payload.expires_at = *expires;
  auto refresh_expires = optional_time(object, "refresh_token_expires_at");
  if (!refresh_expires) return fail(refresh_expires.error());
  payload.refresh_token_expires_at = *refresh_expires;
  if (const json::value* id = object.if_contains("id_token"); id && !id->is_null()) {
    if (!id->is_string()) return fail("invalid type for `id_token`: expected a string");
    payload.id_token = std::string(id->as_string());
  }
  return payload;
}

rt::Duration PollTiming::remaining() const {
  const rt::Duration elapsed = clock_->now() - start_;
  if (elapsed >= kBudget) return rt::Duration::zero();
  return std::chrono::duration_cast<rt::Duration>(kBudget) - elapsed;
}

std::expected<std::string, DeviceAuthError> issuer_endpoint(std::string_view issuer_url, std::string_view absolute_path) {
  auto parsed = boost::urls::parse_uri(issuer_url);
  if (!parsed) return std::unexpected(Failure{Failure::Url{parsed.error().message()}});
  boost::urls::url url(*parsed);
  url.set_encoded_path(absolute_path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

CodexTokenRecord assemble_token_record(std::string_view issuer_url, std::string_view client_id, TokenExchangePayload payload,
                                       std::optional<base::Timestamp> expires_at, std::string_view claim_url,
                                       base::Timestamp now) {
  std::string issuer = account_files::with_root_path(issuer_url);
  std::optional<IdTokenClaims> claims;
  if (payload.id_token) claims = parse_id_token_claims(*payload.id_token, claim_url);
  CodexTokenRecord record;
  record.version = 1;
  record.issuer = std::move(issuer);
  record.client_id = std::string(client_id);
  if (claims) {
    record.account_id = claims->account_id;
    record.plan_type = claims->plan_type;
    record.is_fedramp_account = claims->is_fedramp_account;
  }
  record.access_token = std::move(payload.access_token);
  record.access_token_expires_at = expires_at;
  record.refresh_token = std::move(payload.refresh_token);
  record.refresh_token_expires_at = payload.refresh_token_expires_at;
  record.last_refresh = now;
  return record;
}

rt::Task<std::expected<DeviceLoginChallenge, DeviceAuthError>> start_device_login(DeviceAuthService service) {
  using Result = std::expected<DeviceLoginChallenge, DeviceAuthError>;
  if (!service.issuer_url) co_return Result(std::unexpect, Failure{Failure::Url{"no issuer configured"}});
  OW_CO_TRY(auto endpoint, issuer_endpoint(*service.issuer_url, "/api/accounts/deviceauth/usercode"));
  json::object body;
  body["client_id"] = service.client_id;
  auto sending = service.client.send(httpc::Request::json("POST", endpoint, json::serialize(body)));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, transport(response.error().display()));
  auto reading = response->body.read_all(kBodyLimit);
  auto text = co_await std::move(reading);
  if (!text) co_return Result(std::unexpect, transport(text.error().display()));
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect,
                     Failure{Failure::Http{std::string(kUserCodeEndpointLabel), response->status, std::move(*text)}});
  auto raw = parse_raw_challenge(*text);
  if (!raw) co_return Result(std::unexpect, invalid_json(kUserCodeEndpointLabel, std::move(raw.error()), std::move(*text)));
  co_return raw->into_challenge(*service.issuer_url, utc_now(rt::current_clock()));
}

rt::Task<std::expected<DeviceAuthorizationCode, DeviceAuthError>> poll_device_login(DeviceAuthService service,
                                                                                   DeviceLoginChallenge challenge) {
  using Result = std::expected<DeviceAuthorizationCode, DeviceAuthError>;
  rt::Clock& clock = rt::current_clock();
  const PollTiming timing = PollTiming::real(clock);
  const Failure timed_out{Failure::Failed{"device auth timed out after 15 minutes"}};
  if (!service.issuer_url) co_return Result(std::unexpect, Failure{Failure::Url{"no issuer configured"}});
  OW_CO_TRY(auto endpoint, issuer_endpoint(*service.issuer_url, "/api/accounts/deviceauth/token"));
  json::object poll;
  poll["device_auth_id"] = challenge.device_auth_id;
  poll["user_code"] = challenge.user_code;
  const std::string poll_body = json::serialize(poll);
  const rt::Duration interval = std::chrono::seconds(challenge.interval == 0 ? 1 : std::min<std::uint64_t>(challenge.interval, 86400));
  for (;;) {
    if (timing.expired()) co_return Result(std::unexpect, timed_out);
    int status = 0;
    {
      // Scoped: an unread body's transfer is dropped before the wait.
      auto sending = service.client.send(httpc::Request::json("POST", endpoint, poll_body));
      auto response = co_await std::move(sending);
      if (!response) co_return Result(std::unexpect, transport(response.error().display()));
      status = response->status;
      // 403 and 404: not approved yet; the body is not read.
      if (status != 403 && status != 404) {
        auto reading = response->body.read_all(kBodyLimit);
        auto text = co_await std::move(reading);
        if (!text) co_return Result(std::unexpect, transport(text.error().display()));
        if (status < 200 || status > 299)
          co_return Result(std::unexpect, Failure{Failure::Http{std::string(kPollingEndpointLabel), status, std::move(*text)}});
        boost::system::error_code ec;
        json::value value = json::parse(*text, ec);
        if (ec) co_return Result(std::unexpect, invalid_json(kPollingEndpointLabel, ec.message(), std::move(*text)));
        const json::object* object = value.if_object();
        if (object) {
          auto code = required_text(*object, "authorization_code", {"authorization_code"});
          auto code_challenge = required_text(*object, "code_challenge", {"code_challenge"});
          auto verifier = required_text(*object, "code_verifier", {"code_verifier"});
          if (code && code_challenge && verifier)
            co_return DeviceAuthorizationCode{std::move(*code), std::move(*code_challenge), std::move(*verifier)};
        }
        std::string pending;
        if (object)
          if (const json::value* s = object->if_contains("status"); s && s->is_string()) pending = std::string(s->as_string());
        if (pending != "pending" && pending != "authorization_pending" && pending != "slow_down")
          co_return Result(std::unexpect, Failure{Failure::Failed{"unexpected device auth status " + core::debug_quote(pending)}});
      }
    }
    if (timing.expired()) co_return Result(std::unexpect, timed_out);
    OW_LOG_DEBUG(kDeviceLoginTarget, "codex device login still pending", {"status", std::to_string(status)});
    auto sleeping = rt::sleep(clock, std::min(interval, timing.remaining()));
    co_await std::move(sleeping);
  }
}

rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> exchange_device_authorization(DeviceAuthService service,
                                                                                        DeviceAuthorizationCode code) {
  using Result = std::expected<CodexTokenRecord, DeviceAuthError>;
  if (!service.issuer_url) co_return Result(std::unexpect, Failure{Failure::Url{"no issuer configured"}});
  OW_CO_TRY(auto endpoint, issuer_endpoint(*service.issuer_url, "/oauth/token"));
  OW_CO_TRY(auto redirect, issuer_endpoint(*service.issuer_url, "/deviceauth/callback"));
  httpc::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = account_files::form_body({{"grant_type", "authorization_code"},
                            {"client_id", service.client_id},
                            {"code", code.authorization_code},
                            {"code_verifier", code.code_verifier},
                            {"redirect_uri", redirect}});
  auto sending = service.client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, transport(response.error().display()));
  auto reading = response->body.read_all(kBodyLimit);
  auto text = co_await std::move(reading);
  if (!text) co_return Result(std::unexpect, transport(text.error().display()));
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect,
                     Failure{Failure::Http{std::string(kExchangeEndpointLabel), response->status, std::move(*text)}});
  OW_CO_TRY(auto payload, parse_exchange_payload(*text));
  std::optional<base::Timestamp> expires = payload.expires_at;
  if (!expires && payload.id_token)
    if (auto claims = parse_id_token_claims(*payload.id_token, service.claim_url)) expires = claims->expires_at;
  co_return assemble_token_record(*service.issuer_url, service.client_id, std::move(payload), expires, service.claim_url,
                                  utc_now(rt::current_clock()));
}

}  // namespace ow::codex_auth

#include "kimi_auth/device_login.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "rt/time.hpp"

namespace ow::kimi_auth {

namespace json = boost::json;

namespace {

constexpr std::string_view kDeviceLoginTarget = "ostrawind_kimi_auth::device_login";
constexpr std::size_t kBodyLimit = 4u << 20;
constexpr std::chrono::milliseconds kSlice{500};
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Far beyond any real lifetime or interval, and small enough that no sum with it overflows.
constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 40;
// A longer interval is read as a day: it still waits, and its nanoseconds fit.
constexpr std::uint64_t kMaxInterval = 86'400;

using Failure = DeviceAuthError;

Failure failed(std::string message) { return Failure{Failure::Failed{std::move(message)}}; }
Failure transport(std::string message) { return Failure{Failure::Transport{std::move(message)}}; }

base::Timestamp utc_now(const rt::Clock& clock) { return base::Timestamp::from_system(clock.utc_now()); }

std::expected<std::string, Failure> endpoint(const KimiDeviceAuthService& service, std::string_view path) {
  if (!service.auth_host_url) return std::unexpected(Failure{Failure::Url{"no auth host configured"}});
  auto parsed = boost::urls::parse_uri(*service.auth_host_url);
  if (!parsed) return std::unexpected(Failure{Failure::Url{parsed.error().message()}});
  boost::urls::url url(*parsed);
  url.set_encoded_path(path);
  url.remove_query();
  url.remove_fragment();
  return std::string(url.buffer());
}

httpc::Request form_post(std::string url, std::string body) {
  httpc::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  return request;
}

std::expected<std::string, std::string> text_member(const json::object& object, std::string_view key, bool required) {
  const json::value* value = object.if_contains(key);
  if (!value || value->is_null()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!value->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return std::string(value->as_string());
}

std::expected<std::optional<std::int64_t>, std::string> seconds_member(const json::object& object, std::string_view key,
                                                                       bool non_negative) {
  const json::value* value = object.if_contains(key);
  if (!value || value->is_null()) return std::nullopt;
  std::int64_t seconds = 0;
  if (value->is_int64()) seconds = value->as_int64();
  else if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(kMaxSeconds))
    seconds = static_cast<std::int64_t>(value->as_uint64());
  else return std::unexpected(fmt::format("invalid value for `{}`: expected an integer", key));
  if (non_negative && seconds < 0) return std::unexpected(fmt::format("invalid value for `{}`: expected a non-negative integer", key));
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return std::unexpected(fmt::format("`{}` is out of range", key));
  return seconds;
}

// The wait between two polls: `length` capped by the budget, in slices that see the flag.
rt::Task<void> wait_between_polls(rt::Clock& clock, PollTiming timing, rt::Duration length,
                                  std::shared_ptr<const std::atomic<bool>> cancelled) {
  rt::Duration left = std::min(length, timing.remaining());
  while (left > rt::Duration::zero() && !cancelled->load(std::memory_order_relaxed)) {
    const rt::Duration slice = std::min<rt::Duration>(left, kSlice);
    auto sleeping = rt::sleep(clock, slice);
    co_await std::move(sleeping);
    left -= slice;
    if (timing.expired()) break;
  }
}

}  // namespace

rt::Duration PollTiming::remaining() const {
  const rt::Duration elapsed = clock_->now() - start_;
  if (elapsed >= kBudget) return rt::Duration::zero();
  return std::chrono::duration_cast<rt::Duration>(kBudget) - elapsed;
}

std::expected<DeviceLoginChallenge, std::string> parse_device_challenge(std::string_view body, base::Timestamp now) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return std::unexpected(ec.message());
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  const json::object& object = value.as_object();
  DeviceLoginChallenge challenge;
  for (auto [field, key] : {std::pair{&challenge.device_code, "device_code"}, std::pair{&challenge.user_code, "user_code"},
                            std::pair{&challenge.verification_uri, "verification_uri"}}) {
    auto text = OW_TRY(text_member(object, key, true));
    *field = std::move(text);
  }
  if (const json::value* complete = object.if_contains("verification_uri_complete"); complete && !complete->is_null()) {
    if (!complete->is_string())
      return std::unexpected(std::string("invalid type for `verification_uri_complete`: expected a string"));
    challenge.verification_uri_complete = std::string(complete->as_string());
  }
  auto interval = seconds_member(object, "interval", true);
  if (!interval) return std::unexpected(interval.error());
  challenge.interval = static_cast<std::uint64_t>(interval->value_or(5));
  auto expires_in = OW_TRY(seconds_member(object, "expires_in", false));
  challenge.expires_at = base::Timestamp{now.seconds + expires_in.value_or(15 * 60), now.nanos};
  return challenge;
}

rt::Task<std::expected<DeviceLoginChallenge, DeviceAuthError>> request_device_authorization(KimiDeviceAuthService service) {
  using Result = std::expected<DeviceLoginChallenge, DeviceAuthError>;
  OW_CO_TRY(auto url, endpoint(service, "/api/oauth/device_authorization"));
  auto sending = service.client.send(form_post(url, "client_id=" + form_encode(service.client_id)));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, transport(response.error().display()));
  auto reading = response->body.read_all(kBodyLimit);
  auto text = co_await std::move(reading);
  if (!text) co_return Result(std::unexpect, transport(text.error().display()));
  const std::string label(kDeviceAuthorizationEndpointLabel);
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect, Failure{Failure::Http{label, response->status, std::move(*text)}});
  auto challenge = parse_device_challenge(*text, utc_now(rt::current_clock()));
  if (!challenge) co_return Result(std::unexpect, Failure{Failure::InvalidJson{label, std::move(challenge.error()), std::move(*text)}});
  co_return std::move(*challenge);
}

rt::Task<std::expected<KimiTokenRecord, DeviceAuthError>> poll_device_token(KimiDeviceAuthService service,
                                                                           DeviceLoginChallenge challenge,
                                                                           std::shared_ptr<const std::atomic<bool>> cancelled) {
  using Result = std::expected<KimiTokenRecord, DeviceAuthError>;
  rt::Clock& clock = rt::current_clock();
  const PollTiming timing = PollTiming::real(clock);
  const Failure timed_out = failed("device auth timed out after 15 minutes");
  OW_CO_TRY(auto url, endpoint(service, "/api/oauth/token"));
  std::uint64_t interval = std::clamp<std::uint64_t>(challenge.interval, 1, kMaxInterval);
  const std::string body = account_files::form_body(
      {{"grant_type", kDeviceGrant}, {"client_id", service.client_id}, {"device_code", challenge.device_code}});
  for (;;) {
    if (timing.expired()) co_return Result(std::unexpect, timed_out);
    if (cancelled->load(std::memory_order_relaxed)) co_return Result(std::unexpect, failed("device auth poll cancelled"));
    auto sending = service.client.send(form_post(url, body));
    auto response = co_await std::move(sending);
    if (!response) co_return Result(std::unexpect, transport(response.error().display()));
    auto reading = response->body.read_all(kBodyLimit);
    auto text = co_await std::move(reading);
    if (!text) co_return Result(std::unexpect, transport(text.error().display()));
    if (response->status >= 200 && response->status <= 299) {
      OW_CO_TRY(auto answer, parse_token_answer(kTokenEndpointLabel, *text));
      if (answer.expires_in && (*answer.expires_in < -kMaxSeconds || *answer.expires_in > kMaxSeconds))
        co_return Result(std::unexpect, Failure{Failure::InvalidJson{std::string(kTokenEndpointLabel),
                                                                     "expires_in is out of range",
                                                                     fmt::format("<{} bytes>", text->size())}});
      co_return build_token_record(answer, *service.auth_host_url, service.client_id, utc_now(clock));
    }
    std::string code = "unknown_error";
    boost::system::error_code ec;
    json::value value = json::parse(*text, ec);
    if (!ec && value.is_object())
      if (const json::value* error = value.as_object().if_contains("error"); error && error->is_string())
        code = std::string(error->as_string());
    if (code == "slow_down") interval = std::min<std::uint64_t>(interval + 5, kMaxInterval);
    else if (code == "expired_token") co_return Result(std::unexpect, failed("device authorization expired"));
    else if (code == "access_denied") co_return Result(std::unexpect, failed("user denied the authorization request"));
    else if (code != "authorization_pending") co_return Result(std::unexpect, failed("token endpoint returned error: " + code));
    if (timing.expired()) co_return Result(std::unexpect, timed_out);
    OW_LOG_DEBUG(kDeviceLoginTarget, "kimi code device login still pending", {"error", code});
    auto waiting = wait_between_polls(clock, timing, std::chrono::seconds(interval), cancelled);
    co_await std::move(waiting);
  }
}

}  // namespace ow::kimi_auth

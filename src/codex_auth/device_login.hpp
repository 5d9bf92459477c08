// The Codex account server's device login: a user code and verification page, the poll until the
// user approved it, and the exchange of the authorization code for a token record. The record
// assembly and the exchange answer's reader are shared with the browser login. Nothing here
// writes files or prints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "codex_auth/device_code.hpp"
#include "codex_auth/token_store.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::codex_auth {

inline constexpr std::string_view kUserCodeEndpointLabel = "device login user-code endpoint";
inline constexpr std::string_view kPollingEndpointLabel = "device login polling endpoint";
inline constexpr std::string_view kExchangeEndpointLabel = "authorization-code exchange endpoint";

struct DeviceLoginChallenge {
  std::string verification_url;
  std::string user_code;
  std::string device_auth_id;
  std::uint64_t interval = 0;
  base::Timestamp expires_at;
  friend bool operator==(const DeviceLoginChallenge&, const DeviceLoginChallenge&) = default;
};

// The user-code answer as read: each field under any of its accepted keys.
struct RawDeviceLoginChallenge {
  std::optional<std::string> verification_url;
  std::string user_code;
  std::string device_auth_id;
  std::uint64_t interval = 0;
  std::optional<base::Timestamp> expires_at;

  // The server's page, else the issuer's "/codex/device"; the server's expiry, else now + 15 min.
  std::expected<DeviceLoginChallenge, DeviceAuthError> into_challenge(std::string_view issuer_url,
                                                                     base::Timestamp now) const;
};

// The JSON answer of the user-code endpoint; the error is the decoder's message.
std::expected<RawDeviceLoginChallenge, std::string> parse_raw_challenge(std::string_view body);

struct DeviceAuthorizationCode {
  std::string authorization_code;
  std::string code_challenge;
  std::string code_verifier;
};

// The code exchange's answer, in both logins.
struct TokenExchangePayload {
  std::string access_token;
  std::string refresh_token;
  std::optional<base::Timestamp> expires_at;
  std::optional<base::Timestamp> refresh_token_expires_at;
  std::optional<std::string> id_token;
};
// A 2xx body of the exchange; like every token answer, its error keeps only the body's length.
std::expected<TokenExchangePayload, DeviceAuthError> parse_exchange_payload(std::string_view body);

// The 15-minute budget of one poll, on a monotonic clock from the poll's start.
class PollTiming {
 public:
  static constexpr std::chrono::seconds kBudget{900};
  static PollTiming real(const rt::Clock& clock) { return PollTiming(clock, clock.now()); }
  bool expired() const { return clock_->now() - start_ >= kBudget; }
  rt::Duration remaining() const;

 private:
  PollTiming(const rt::Clock& clock, rt::Instant start) : clock_(&clock), start_(start) {}
  const rt::Clock* clock_;
  rt::Instant start_;
};

// The record of a finished login: issuer normalised, the ID token's account claims, the
// expiry the caller worked out. Never fails.
CodexTokenRecord assemble_token_record(std::string_view issuer_url, std::string_view client_id, TokenExchangePayload payload,
                                       std::optional<base::Timestamp> expires_at, std::string_view claim_url,
                                       base::Timestamp now);

// `absolute_path` resolved against the issuer: its scheme, host and port kept.
std::expected<std::string, DeviceAuthError> issuer_endpoint(std::string_view issuer_url, std::string_view absolute_path);

rt::Task<std::expected<DeviceLoginChallenge, DeviceAuthError>> start_device_login(DeviceAuthService service);
// The first request goes at once; 403 and 404 and the pending statuses keep waiting at the
// challenge's interval (0 counts as 1 s), each wait capped by what is left of the budget.
rt::Task<std::expected<DeviceAuthorizationCode, DeviceAuthError>> poll_device_login(DeviceAuthService service,
                                                                                   DeviceLoginChallenge challenge);
rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> exchange_device_authorization(DeviceAuthService service,
                                                                                        DeviceAuthorizationCode code);

}  // namespace ow::codex_auth

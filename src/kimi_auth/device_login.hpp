// The Kimi Code account server's device login (RFC 8628): a device code and user code, then
// the token endpoint polled until the tokens arrive, the user refuses or the 15-minute budget
// runs out. Showing the code and storing the record are the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "kimi_auth/device_code.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::kimi_auth {

inline constexpr std::string_view kDeviceAuthorizationEndpointLabel = "device authorization endpoint";

struct DeviceLoginChallenge {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval = 5;
  base::Timestamp expires_at;
  friend bool operator==(const DeviceLoginChallenge&, const DeviceLoginChallenge&) = default;
};

// The device authorization answer at `now`: interval 5 when absent, expiry now + expires_in
// (15 minutes when absent). The error is the decoder's message.
std::expected<DeviceLoginChallenge, std::string> parse_device_challenge(std::string_view body, base::Timestamp now);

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

rt::Task<std::expected<DeviceLoginChallenge, DeviceAuthError>> request_device_authorization(KimiDeviceAuthService service);

// Waits run in slices of at most 500 ms that see `cancelled`, which the caller may set from any
// thread; a transport failure ends the poll without a retry.
rt::Task<std::expected<KimiTokenRecord, DeviceAuthError>> poll_device_token(KimiDeviceAuthService service,
                                                                           DeviceLoginChallenge challenge,
                                                                           std::shared_ptr<const std::atomic<bool>> cancelled);

}  // namespace ow::kimi_auth

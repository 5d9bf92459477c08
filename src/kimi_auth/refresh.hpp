// The Kimi Code refresh manager: a current access token per profile before every turn, and a new
// one after the service rejected a token. One fetch per profile at a time within the process
// (every concurrent caller shares it, whatever its force flag); across processes the read,
// decision, refresh request and write-back run under the profile lock. A process has one manager
// (the provider factory hands out the same one), so the last token it handed out per profile is
// known to every provider instance of the process.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/timestamp.hpp"
#include "kimi_auth/device_code.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::kimi_auth {

struct RefreshError {
  struct NotLoggedIn {};
  struct TokenStore {
    TokenStoreError error;
  };
  struct DeviceAuth {
    DeviceAuthError error;
  };
  struct Join {
    std::string message;
  };
  std::variant<NotLoggedIn, TokenStore, DeviceAuth, Join> v;

  // "kimi code profile is not logged in", "token store error: {}", "device auth error: {}",
  // "task join error: {}"
  std::string display() const;
};
using SharedRefreshError = std::shared_ptr<const RefreshError>;
using RefreshResult = std::expected<KimiTokenRecord, SharedRefreshError>;

// A token without an expiry is current. Otherwise the margin is the larger of 5 minutes and half
// the lifetime (expiry minus last refresh), and the token is current only while `now` is
// strictly earlier than the expiry minus the margin.
bool token_is_current(const KimiTokenRecord& record, base::Timestamp now);

// The read that the adoption after a lock time-out runs under the lock.
std::expected<std::optional<KimiTokenRecord>, TokenStoreError> read_locked_profile(const LockedStore& store);

struct RefreshManagerOptions {
  LockTiming timing;
  std::shared_ptr<rt::Clock> clock;   // null: the system clock
};

class KimiRefreshManager {
 public:
  // A service without an auth host only serves stored tokens that are current; anything else is
  // "not logged in".
  explicit KimiRefreshManager(KimiDeviceAuthService service, RefreshManagerOptions options = {});

  bool has_auth_server() const;
  // The stored record when its token is current, else one shared refresh.
  rt::Task<RefreshResult> fresh_access_token(std::string profile);
  // A record whose token differs from the one this manager last handed out for the profile.
  rt::Task<RefreshResult> force_refresh(std::string profile);
  // The access token this manager last handed out for the profile.
  std::optional<std::string> issued_token(std::string_view profile) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::kimi_auth

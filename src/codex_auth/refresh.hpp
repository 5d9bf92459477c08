// The Codex refresh manager: a usable access token per profile before every request, and a new
// one after the account server rejected a token. One fetch per profile at a time within the
// process (every concurrent caller shares it, whatever its force flag); across processes the
// read, decision, refresh request and write-back run under the profile lock. A process has one
// manager, so the last token it handed out per profile, and the account each profile belongs
// to, are known to every provider instance of the process.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/timestamp.hpp"
#include "codex_auth/device_code.hpp"
#include "codex_auth/token_store.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::codex_auth {

struct RefreshError {
  struct NotLoggedIn {};
  struct AccountChanged {
    std::string previous;
    std::string current;
  };
  struct TokenStore {
    TokenStoreError error;
  };
  struct DeviceAuth {
    DeviceAuthError error;
  };
  struct Join {
    std::string message;
  };
  std::variant<NotLoggedIn, AccountChanged, TokenStore, DeviceAuth, Join> v;

  // "codex profile is not logged in", "codex account changed from \"a\" to \"b\"",
  // "token store error: {}", "device auth error: {}", "task join error: {}"
  std::string display() const;
};
using SharedRefreshError = std::shared_ptr<const RefreshError>;
using RefreshResult = std::expected<CodexTokenRecord, SharedRefreshError>;

// Current exactly when the record has an expiry and `now` is strictly earlier than two minutes
// before it. A token without an expiry is never current.
bool token_is_current(const CodexTokenRecord& record, base::Timestamp now);

SharedRefreshError map_device_error(DeviceAuthError error);

struct RefreshManagerOptions {
  LockTiming timing;
  std::shared_ptr<rt::Clock> clock;   // null: the system clock
};

class RefreshManager {
 public:
  // A service without an issuer has no refresh configuration: a current stored token serves,
  // anything else is "not logged in".
  explicit RefreshManager(DeviceAuthService service, RefreshManagerOptions options = {});

  bool has_issuer() const;
  rt::Task<RefreshResult> fresh_access_token(std::string profile);
  rt::Task<RefreshResult> force_refresh(std::string profile);
  std::optional<std::string> issued_token(std::string_view profile) const;

  // The account of the profile's record as this manager last read or wrote it; never blocks.
  // Nothing until a read has been seen (`prime`) or when the record has no account.
  std::optional<std::string> known_account(std::string_view profile) const;
  // One locked read of the profile's record, to learn its account: blocking, for the wiring's
  // blocking-pool thread, never a runtime worker.
  void prime(std::string_view profile);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ow::codex_auth

// The account login of a Providers pane row: which account (Codex or Kimi Code) and profile a
// provider signs in with, and the status line read from that profile's token file. The pane
// only reads the token stores; signing in is the device-login dialog's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "config/authored_config.hpp"
#include "config/effective_config.hpp"

namespace ow::cli::configurator {

enum class AccountKind : std::uint8_t { codex, kimi_code };

struct AccountLogin {
  AccountKind kind = AccountKind::codex;
  std::string profile;
  friend bool operator==(const AccountLogin&, const AccountLogin&) = default;
};

// The resolved provider's device login, else the entry's own, else the profile its preset logs
// in with ("codex", "kimi-code"); none for every other provider.
std::optional<AccountLogin> provider_account_login(std::string_view name, const config::AuthoredProviderInstance& entry,
                                                   const config::EffectiveConfig& effective);

struct LoginStatus {
  std::string text;
  bool logged_in = false;
  friend bool operator==(const LoginStatus&, const LoginStatus&) = default;
};

// "not logged in", "status unavailable: {}", "logged in; {}" or, for a Codex token with an
// account, "logged in as {}; {}", with "expired at {}", "expires at {}" or "expiry unknown".
LoginStatus login_status_summary(const AccountLogin& login, base::Timestamp now);

}  // namespace ow::cli::configurator

#include "cli/configurator/panes/provider_login.hpp"

#include "codex_auth/token_store.hpp"
#include "config/preset.hpp"
#include "kimi_auth/token_store.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

using Auth = config::AuthoredProviderAuthConfig;
using Runtime = config::RuntimeProviderAuthConfig;

std::string expiry_text(const std::optional<base::Timestamp>& expires_at, base::Timestamp now) {
  if (!expires_at) return "expiry unknown";
  return (*expires_at <= now ? "expired at " : "expires at ") + base::format_rfc3339(*expires_at);
}

template <class Record>
LoginStatus summary(const std::expected<std::optional<Record>, account_files::TokenStoreError>& read, base::Timestamp now,
                    const std::optional<std::string>& account) {
  if (!read) return {"status unavailable: " + tui_text::sanitize(read.error().display()), false};
  if (!*read) return {"not logged in", false};
  const std::string expiry = expiry_text((*read)->access_token_expires_at, now);
  if (account && !account->empty()) return {"logged in as " + tui_text::sanitize(*account) + "; " + expiry, true};
  return {"logged in; " + expiry, true};
}

}  // namespace

std::optional<AccountLogin> provider_account_login(std::string_view name, const config::AuthoredProviderInstance& entry,
                                                   const config::EffectiveConfig& effective) {
  const config::ProviderConfig* resolved = nullptr;
  for (const config::ProviderConfig& provider : effective.config.providers)
    if (provider.name == name) {
      resolved = &provider;
      break;
    }
  const auto* preset = entry.kind.catalog() ? config::catalog_by_name(entry.kind.catalog()->name) : nullptr;
  const auto from_entry = [&](AccountKind kind) -> std::optional<AccountLogin> {
    if (resolved && resolved->auth) {
      if (const auto* codex = std::get_if<Runtime::CodexDevice>(&resolved->auth->v); codex && kind == AccountKind::codex)
        return AccountLogin{kind, codex->profile.as_str()};
      if (const auto* kimi = std::get_if<Runtime::KimiCodeDevice>(&resolved->auth->v); kimi && kind == AccountKind::kimi_code)
        return AccountLogin{kind, kimi->profile.as_str()};
    }
    if (entry.auth) {
      if (const auto* codex = std::get_if<Auth::CodexDevice>(&entry.auth->v); codex && kind == AccountKind::codex)
        return AccountLogin{kind, codex->profile.as_str()};
      if (const auto* kimi = std::get_if<Auth::KimiCodeDevice>(&entry.auth->v); kimi && kind == AccountKind::kimi_code)
        return AccountLogin{kind, kimi->profile.as_str()};
    }
    const auto preset_kind =
        kind == AccountKind::codex ? config::CatalogAuthKind::codex_device : config::CatalogAuthKind::kimi_code_device;
    if (preset && preset->auth_kind == preset_kind) return AccountLogin{kind, kind == AccountKind::codex ? "codex" : "kimi-code"};
    return std::nullopt;
  };
  if (auto codex = from_entry(AccountKind::codex)) return codex;
  return from_entry(AccountKind::kimi_code);
}

LoginStatus login_status_summary(const AccountLogin& login, base::Timestamp now) {
  if (login.kind == AccountKind::codex) {
    const auto read = codex_auth::read(login.profile);
    const std::optional<std::string> account = read && *read ? (*read)->account_id : std::nullopt;
    return summary(read, now, account);
  }
  return summary(kimi_auth::read(login.profile), now, std::nullopt);
}

}  // namespace ow::cli::configurator

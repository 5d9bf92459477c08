#include "cli/commands/auth/provider/provider.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/commands/auth/auth.hpp"
#include "cli/commands/auth/provider/login.hpp"
#include "codex_auth/refresh.hpp"
#include "kimi_auth/refresh.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/factory.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::commands::auth::provider {

namespace {

ErrorReport failed(std::string text) { return ErrorReport{std::move(text), false}; }

base::Timestamp utc_now() { return base::Timestamp::from_system(std::chrono::system_clock::now()); }

// Writes `text`; a failure is reported with `context` and the system's reason.
std::expected<void, ErrorReport> write_text(int fd, std::string_view text, std::string_view context) {
  if (!write_all(fd, text)) return std::unexpected(failed(fmt::format("{}: {}", context, base::errno_text(errno))));
  return {};
}

constexpr std::string_view kRefreshSentence = "uses the GitHub Copilot CLI login, so Ostrawind has no token to refresh.";
constexpr std::string_view kLogoutSentence =
    "uses the GitHub Copilot CLI login, so Ostrawind has no stored sign-in to remove.";
constexpr std::string_view kLoginSentence = "signs in through the GitHub Copilot CLI.";

std::expected<std::optional<kimi_auth::KimiTokenRecord>, ErrorReport> read_kimi(std::string_view profile) {
  auto record = kimi_auth::read(profile);
  if (!record) return std::unexpected(failed("failed to read provider token: " + record.error().display()));
  return std::move(*record);
}

std::expected<std::optional<codex_auth::CodexTokenRecord>, ErrorReport> read_codex(std::string_view profile) {
  auto record = codex_auth::read(profile);
  if (!record) return std::unexpected(failed("failed to read provider token: " + record.error().display()));
  return std::move(*record);
}

std::expected<ManagedAuthTarget, ErrorReport> resolve_target(const std::optional<std::filesystem::path>& config_dir,
                                                             std::string_view name) {
  auto load = OW_TRY(load_config(config_dir));
  auto provider = OW_TRY(resolve_provider(load, name));
  return managed_auth_target(provider);
}

// ---- login ----

CommandOutcome login(const cli::auth::ProviderLoginArgs& args, const std::optional<std::filesystem::path>& config_dir) {
  auto target = OW_TRY(resolve_target(config_dir, args.provider));
  bool valid = false;
  switch (target.kind) {
    case ManagedAuthKind::copilot:
      if (args.authorization_code)
        return std::unexpected(failed(fmt::format(
            "--authorization-code is only supported for Codex providers; provider '{}' uses the GitHub Copilot CLI login",
            target.provider)));
      return write_copilot_guidance(STDOUT_FILENO, target.provider, kLoginSentence);
    case ManagedAuthKind::kimi_code: {
      if (args.authorization_code)
        return std::unexpected(failed(fmt::format(
            "--authorization-code is only supported for Codex providers; provider '{}' uses the Kimi Code device flow",
            target.provider)));
      auto stored = OW_TRY(read_kimi(target.profile));
      valid = stored && token_is_valid(stored->client_id, stored->access_token_expires_at,
                                        build_settings::kimi_client_id(), utc_now());
      break;
    }
    case ManagedAuthKind::codex: {
      auto state = OW_TRY(codex_token_state(target.profile));
      valid = state;
      break;
    }
  }
  // The store was read and judged before --force counts: an unreadable store fails even so.
  const OverwriteMode mode =
      !valid || args.force ? OverwriteMode::proceed : stdin_is_interactive() ? OverwriteMode::ask : OverwriteMode::refuse;
  auto decision = OW_TRY(confirm_overwrite(mode, target.provider));
  if (decision == OverwriteDecision::cancelled) return {};

  auto runtime = OW_TRY(auth_runtime());
  if (target.kind == ManagedAuthKind::kimi_code) {
    auto record = OW_TRY(runtime->block_on(kimi_device_login(target.profile)));
    runtime.reset();
    if (auto written = kimi_auth::write(target.profile, record); !written)
      return std::unexpected(failed("failed to store provider token: " + written.error().display()));
  } else {
    auto record = OW_TRY(args.authorization_code ? runtime->block_on(codex_browser_login())
                                          : runtime->block_on(codex_device_login(target.profile)));
    runtime.reset();
    if (auto written = codex_auth::write(target.profile, record); !written)
      return std::unexpected(failed("failed to store provider token: " + written.error().display()));
  }
  return write_text(STDOUT_FILENO, fmt::format("Provider '{}' is logged in.\n", target.provider),
                    "failed to write login status");
}

// ---- status ----

CommandOutcome status(const cli::auth::ProviderStatusArgs& args, const std::optional<std::filesystem::path>& config_dir) {
  constexpr std::string_view kWriteFailed = "failed to write provider status";
  auto load = OW_TRY(load_config(config_dir));
  if (args.provider) {
    auto provider = OW_TRY(resolve_provider(load, *args.provider));
    auto target = OW_TRY(managed_auth_target(provider));
    auto line = OW_TRY(provider_status_line(target));
    return write_text(STDOUT_FILENO, line + "\n", kWriteFailed);
  }
  std::vector<ManagedAuthTarget> targets;
  for (const config::ProviderConfig& provider : load.providers())
    if (auto target = managed_auth_target(provider)) targets.push_back(std::move(*target));
  if (targets.empty()) return write_text(STDOUT_FILENO, "No configured providers use managed auth.\n", kWriteFailed);
  std::string lines;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const ManagedAuthTarget& target : targets) {
    auto line = provider_status_line(target);
    if (line) lines += *line + "\n";
    else failures.emplace_back(target.provider, std::move(line.error().message));
  }
  if (auto written = write_text(STDOUT_FILENO, lines, kWriteFailed); !written) return written;
  std::string unavailable;
  std::string names;
  for (const auto& [name, error] : failures) {
    unavailable += fmt::format("provider '{}' status unavailable: {}\n", name, error);
    names += (names.empty() ? "" : ", ") + name;
  }
  if (auto written = write_text(STDERR_FILENO, unavailable, kWriteFailed); !written) return written;
  if (!failures.empty()) return std::unexpected(failed("failed to read provider tokens for: " + names));
  return {};
}

// ---- refresh ----

rt::Task<std::expected<std::optional<base::Timestamp>, std::string>> refresh_codex(std::string issuer, httpc::Client client,
                                                                                    std::string profile) {
  auto manager = providers::shared_codex_refresh_manager(issuer, client);
  auto refreshing = manager->force_refresh(std::move(profile));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(refreshed.error()->display());
  co_return refreshed->access_token_expires_at;
}

rt::Task<std::expected<std::optional<base::Timestamp>, std::string>> refresh_kimi(std::string host, httpc::Client client,
                                                                                   std::string profile) {
  auto manager = providers::shared_kimi_code_refresh_manager(host, client);
  auto refreshing = manager->force_refresh(std::move(profile));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(refreshed.error()->display());
  co_return refreshed->access_token_expires_at;
}

CommandOutcome refresh(const cli::auth::ProviderRefreshArgs& args, const std::optional<std::filesystem::path>& config_dir) {
  auto target = OW_TRY(resolve_target(config_dir, args.provider));
  if (target.kind == ManagedAuthKind::copilot)
    return write_copilot_guidance(STDOUT_FILENO, target.provider, kRefreshSentence);
  constexpr std::string_view kFailed = "provider token refresh failed: ";
  // A build without an account server cannot renew anything: refused before any request.
  auto server = target.kind == ManagedAuthKind::codex ? builtin_codex_issuer_url() : builtin_kimi_auth_host_url();
  if (!server) return std::unexpected(failed(std::string(kFailed) + server.error().message));
  auto client = OW_TRY(auth_http_client());
  auto runtime = OW_TRY(auth_runtime());
  auto refreshed = target.kind == ManagedAuthKind::codex
                       ? runtime->block_on(refresh_codex(*server, client, target.profile))
                       : runtime->block_on(refresh_kimi(*server, client, target.profile));
  runtime.reset();
  if (!refreshed) return std::unexpected(failed(std::string(kFailed) + tui_text::sanitize(refreshed.error())));
  return write_text(STDOUT_FILENO,
                    fmt::format("Provider '{}' refreshed; access token {}.\n", target.provider,
                                expiry_phrase(*refreshed, utc_now())),
                    "failed to write refresh status");
}

// ---- logout ----

CommandOutcome logout(const cli::auth::ProviderLogoutArgs& args, const std::optional<std::filesystem::path>& config_dir) {
  constexpr std::string_view kWriteFailed = "failed to write logout status";
  auto target = OW_TRY(resolve_target(config_dir, args.provider));
  if (target.kind == ManagedAuthKind::copilot)
    return write_copilot_guidance(STDOUT_FILENO, target.provider, kLogoutSentence);
  // Nothing is read before the question: it is asked whether or not a token is stored.
  if (!args.yes) {
    if (!stdin_is_interactive())
      return std::unexpected(failed(fmt::format(
          "refusing to log out provider '{}' non-interactively. Pass --yes to confirm.", target.provider)));
    auto yes = OW_TRY(prompt_yes_no(fmt::format("Log out provider '{}'? [y/N]: ", target.provider)));
    if (!yes)
      return write_text(STDOUT_FILENO, fmt::format("Provider '{}' logout cancelled.\n", target.provider), kWriteFailed);
  }
  auto removed = target.kind == ManagedAuthKind::codex ? codex_auth::remove(target.profile) : kimi_auth::remove(target.profile);
  if (!removed) return std::unexpected(failed("failed to remove provider token: " + removed.error().display()));
  return write_text(STDOUT_FILENO, fmt::format("Provider '{}' is logged out.\n", target.provider), kWriteFailed);
}

}  // namespace

CommandOutcome run(cli::auth::ProviderAuthCommand command, const std::optional<std::filesystem::path>& config_dir) {
  return std::visit(
      [&](const auto& args) -> CommandOutcome {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, cli::auth::ProviderLoginArgs>) return login(args, config_dir);
        else if constexpr (std::is_same_v<A, cli::auth::ProviderStatusArgs>) return status(args, config_dir);
        else if constexpr (std::is_same_v<A, cli::auth::ProviderRefreshArgs>) return refresh(args, config_dir);
        else return logout(args, config_dir);
      },
      command);
}

std::expected<config::ProviderConfig, ErrorReport> resolve_provider(const config::TolerantEffectiveLoad& load,
                                                                    std::string_view name) {
  if (const config::ProviderConfig* provider = load.provider(name)) return *provider;
  for (const auto& warning : load.quarantine_warnings())
    if (warning.subject == name && warning.pointer.starts_with("/providers/"))
      return std::unexpected(failed(fmt::format("provider '{}' is unavailable: ${} referenced in {} is not set ({})", name,
                                                warning.variable, warning.path, warning.message)));
  for (const auto& unsupported : load.unsupported_provider_protocols())
    if (unsupported.provider == name)
      return std::unexpected(
          failed(fmt::format("provider '{}' is unavailable: {}", name, unsupported.isolation_warning().message)));
  return std::unexpected(failed(fmt::format("provider '{}' is not configured", name)));
}

std::expected<ManagedAuthTarget, ErrorReport> managed_auth_target(const config::ProviderConfig& provider) {
  using Auth = config::RuntimeProviderAuthConfig;
  const Auth::Variant none = Auth::NoAuth{};
  const Auth::Variant& auth = provider.auth ? provider.auth->v : none;
  if (const auto* codex = std::get_if<Auth::CodexDevice>(&auth))
    return ManagedAuthTarget{ManagedAuthKind::codex, codex->profile.as_str(), provider.name};
  if (const auto* kimi = std::get_if<Auth::KimiCodeDevice>(&auth))
    return ManagedAuthTarget{ManagedAuthKind::kimi_code, kimi->profile.as_str(), provider.name};
  if (std::holds_alternative<Auth::CopilotCliLogin>(auth)) return ManagedAuthTarget{ManagedAuthKind::copilot, "", provider.name};
  if (std::holds_alternative<Auth::StaticKey>(auth))
    return std::unexpected(failed(fmt::format(
        "provider '{}' uses static-key auth; there is no interactive auth state to manage", provider.name)));
  return std::unexpected(failed(fmt::format("provider '{}' does not use managed auth", provider.name)));
}

std::string expiry_phrase(std::optional<base::Timestamp> expires_at, base::Timestamp now) {
  if (!expires_at) return "expiry is unknown";
  if (*expires_at <= now) return "expired at " + base::format_rfc3339(*expires_at);
  // Whole seconds, the fraction cut off.
  std::int64_t seconds = expires_at->seconds - now.seconds;
  if (expires_at->nanos < now.nanos) --seconds;
  if (seconds <= 59) return fmt::format("expires in {}s", seconds);
  return fmt::format("expires in {}m", seconds / 60);
}

bool token_is_valid(std::string_view client_id, std::optional<base::Timestamp> expires_at, std::string_view builtin_client_id,
                    base::Timestamp now) {
  return client_id == builtin_client_id && expires_at && *expires_at > now;
}

std::expected<bool, ErrorReport> codex_token_state(std::string_view profile) {
  auto stored = OW_TRY(read_codex(profile));
  return stored && token_is_valid(stored->client_id, stored->access_token_expires_at,
                                   build_settings::codex_client_id(), utc_now());
}

std::expected<OverwriteDecision, ErrorReport> confirm_overwrite(OverwriteMode mode, std::string_view provider,
                                                                const LineReader& read) {
  switch (mode) {
    case OverwriteMode::proceed: return OverwriteDecision::proceed;
    case OverwriteMode::refuse:
      return std::unexpected(
          failed(fmt::format("provider '{}' already has a valid token. Pass --force to overwrite.", provider)));
    case OverwriteMode::ask: break;
  }
  auto yes = OW_TRY(prompt_yes_no(fmt::format("provider '{}' already has a valid token. Overwrite? [y/N]: ", provider), read));
  if (yes) return OverwriteDecision::proceed;
  OW_TRY(write_text(STDOUT_FILENO, fmt::format("Provider '{}' login cancelled.\n", provider),
                                "failed to write login status"));
  return OverwriteDecision::cancelled;
}

// A Copilot provider on the process's runtime manager, asked for the signed-in account and
// stopped again: the CLI it starts (installing it first when the cache has none) does not
// outlive the question.
CopilotSignInSource copilot_sign_in_source() {
  return [] { return providers::copilot::copilot_sign_in_login(providers::shared_copilot_runtime()); };
}

std::expected<CopilotSignIn, ErrorReport> copilot_sign_in_status(const CopilotSignInSource& source) {
  auto runtime = OW_TRY(auth_runtime());
  return runtime->block_on(source());
}

std::expected<std::string, ErrorReport> copilot_status_line(std::string_view provider, const CopilotSignIn& sign_in) {
  if (sign_in && *sign_in)
    return fmt::format("Provider '{}' is signed in to GitHub Copilot as {}.", provider, tui_text::sanitize(**sign_in));
  if (sign_in) return std::unexpected(failed("GitHub Copilot reported no sign-in status"));
  if (const auto* other = std::get_if<core::ProviderError::Other>(&sign_in.error().v);
      other && other->code == "copilot_not_authenticated")
    return fmt::format("Provider '{}' is not signed in: install Copilot CLI and run /login", provider);
  return std::unexpected(
      failed("failed to read the GitHub Copilot sign-in status: " + tui_text::sanitize(sign_in.error().display())));
}

std::expected<std::string, ErrorReport> provider_status_line(const ManagedAuthTarget& target,
                                                             const CopilotSignInSource& copilot) {
  const auto not_logged_in = [&] {
    return fmt::format("Provider '{}' is not logged in; profile '{}'.", target.provider, target.profile);
  };
  switch (target.kind) {
    case ManagedAuthKind::codex: {
      auto stored = OW_TRY(read_codex(target.profile));
      if (!stored) return not_logged_in();
      const codex_auth::CodexTokenRecord& r = *stored;
      return fmt::format("Provider '{}' is logged in as {}; profile '{}'; access token {}; last refresh {}.", target.provider,
                         r.account_id ? tui_text::sanitize(*r.account_id) : std::string("<no account id>"), target.profile,
                         expiry_phrase(r.access_token_expires_at, utc_now()), base::format_rfc3339(r.last_refresh));
    }
    case ManagedAuthKind::kimi_code: {
      auto stored = OW_TRY(read_kimi(target.profile));
      if (!stored) return not_logged_in();
      const kimi_auth::KimiTokenRecord& r = *stored;
      return fmt::format("Provider '{}' is logged in; profile '{}'; access token {}; last refresh {}.", target.provider,
                         target.profile, expiry_phrase(r.access_token_expires_at, utc_now()),
                         base::format_rfc3339(r.last_refresh));
    }
    case ManagedAuthKind::copilot: {
      auto sign_in = OW_TRY(copilot_sign_in_status(copilot));
      return copilot_status_line(target.provider, sign_in);
    }
  }
  return std::unexpected(failed("unknown managed auth kind"));
}

std::expected<void, ErrorReport> write_copilot_guidance(int fd, std::string_view provider, std::string_view sentence) {
  return write_text(fd,
                    fmt::format("Provider '{}' {} Install GitHub Copilot CLI and run `/login`.\n", provider, sentence),
                    "failed to write provider auth guidance");
}

ErrorReport no_callback_error() {
  return failed(
      "cannot complete browser login without the local callback or an interactive terminal: free port 1455 or 1457 so "
      "the login callback can bind, or run the command interactively to paste the redirected URL");
}

}  // namespace ow::cli::commands::auth::provider

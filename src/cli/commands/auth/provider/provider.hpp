// `ostrawind auth provider login|status|refresh|logout`: the stored Codex and Kimi Code account
// sign-ins of configured providers, and guidance for Copilot providers, whose sign-in belongs to
// the Copilot CLI. Every text that came from an account server or a token file passes the
// terminal's control-character filter before it is written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "cli/cli_types.hpp"
#include "cli/commands/auth/auth.hpp"
#include "cli/report.hpp"
#include "codex_auth/token_store.hpp"
#include "config/loader/tolerant.hpp"
#include "config/provider.hpp"
#include "core/error/provider_error.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/task.hpp"

namespace ow::cli::commands::auth::provider {

CommandOutcome run(cli::auth::ProviderAuthCommand command, const std::optional<std::filesystem::path>& config_dir);

// The configured provider of that name, or why there is none: an unset variable in its entry,
// a protocol this build does not know, or no such (enabled) entry.
std::expected<config::ProviderConfig, ErrorReport> resolve_provider(const config::TolerantEffectiveLoad& load,
                                                                    std::string_view name);

enum class ManagedAuthKind : std::uint8_t { codex, kimi_code, copilot };
struct ManagedAuthTarget {
  ManagedAuthKind kind = ManagedAuthKind::codex;
  std::string profile;   // empty for Copilot
  std::string provider;
  friend bool operator==(const ManagedAuthTarget&, const ManagedAuthTarget&) = default;
};
// Refuses providers without managed auth and those with a static key.
std::expected<ManagedAuthTarget, ErrorReport> managed_auth_target(const config::ProviderConfig& provider);

// "expiry is unknown", "expired at {RFC 3339}", "expires in {s}s" up to 59 s, else "expires in {m}m".
std::string expiry_phrase(std::optional<base::Timestamp> expires_at, base::Timestamp now);
// Issued to `builtin_client_id` and not expired at `now`; a token without an expiry is not valid.
bool token_is_valid(std::string_view client_id, std::optional<base::Timestamp> expires_at, std::string_view builtin_client_id,
                    base::Timestamp now);

// Whether the profile holds a valid Codex token.
std::expected<bool, ErrorReport> codex_token_state(std::string_view profile);

enum class OverwriteMode : std::uint8_t { proceed, ask, refuse };
enum class OverwriteDecision : std::uint8_t { proceed, cancelled };
// `ask` puts the question to standard input (through `read`) and prints the cancellation notice.
std::expected<OverwriteDecision, ErrorReport> confirm_overwrite(OverwriteMode mode, std::string_view provider,
                                                                const LineReader& read = read_stdin_line);

// The Copilot CLI's sign-in as a Copilot provider verifies it: an account login, none, or the
// provider's error.
using CopilotSignIn = std::expected<std::optional<std::string>, core::ProviderError>;
using CopilotSignInSource = std::function<rt::Task<CopilotSignIn>()>;
// The source of this build; empty while no Copilot provider is part of it.
CopilotSignInSource copilot_sign_in_source();
// Runs the source on a runtime of its own.
std::expected<CopilotSignIn, ErrorReport> copilot_sign_in_status(const CopilotSignInSource& source);
// The status line of the four outcomes.
std::expected<std::string, ErrorReport> copilot_status_line(std::string_view provider, const CopilotSignIn& sign_in);

// One line without its line end.
std::expected<std::string, ErrorReport> provider_status_line(const ManagedAuthTarget& target,
                                                             const CopilotSignInSource& copilot = copilot_sign_in_source());

// "Provider '{}' {sentence} Install GitHub Copilot CLI and run `/login`.\n" on `fd`.
std::expected<void, ErrorReport> write_copilot_guidance(int fd, std::string_view provider, std::string_view sentence);

// The browser login's answer when it has neither a bound callback nor a terminal to paste into.
ErrorReport no_callback_error();

}  // namespace ow::cli::commands::auth::provider

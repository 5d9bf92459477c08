// The account logins behind `auth provider login`: the Codex device and browser logins and the
// Kimi Code device login, each on the build's account server, printing what the user must open
// and returning the new record for the caller to store.
#pragma once

#include <expected>
#include <string>

#include "cli/report.hpp"
#include "codex_auth/token_store.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/task.hpp"

namespace ow::cli::commands::auth::provider {

rt::Task<std::expected<codex_auth::CodexTokenRecord, ErrorReport>> codex_device_login(std::string profile);
rt::Task<std::expected<kimi_auth::KimiTokenRecord, ErrorReport>> kimi_device_login(std::string profile);
rt::Task<std::expected<codex_auth::CodexTokenRecord, ErrorReport>> codex_browser_login();

}  // namespace ow::cli::commands::auth::provider

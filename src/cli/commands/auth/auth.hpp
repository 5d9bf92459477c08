// `ostrawind auth`: the router of its two groups and what they share: the configuration load,
// the terminal test, the yes/no question, one line of standard input, the single-threaded
// runtime of one step, and the HTTPS client and issuer of the account logins.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "config/loader/tolerant.hpp"
#include "httpc/client.hpp"
#include "rt/runtime.hpp"

namespace ow::cli::commands::auth {

CommandOutcome run(AuthArgs args, const std::optional<std::filesystem::path>& config_dir);

// The tolerant load of the user's (or the override's) configuration and the current
// directory's project configuration.
std::expected<config::TolerantEffectiveLoad, ErrorReport> load_config(const std::optional<std::filesystem::path>& config_dir);

bool stdin_is_interactive();

// One line of standard input, its line end included; the empty text at end of input.
std::expected<std::string, std::string> read_stdin_line();
using LineReader = std::function<std::expected<std::string, std::string>()>;

// True only for "y", "Y", "yes", "YES" or "Yes" once blanks are trimmed.
bool is_yes_answer(std::string_view answer);
// Asks on standard output and reads the answer with `read`.
std::expected<bool, ErrorReport> prompt_yes_no(std::string_view question, const LineReader& read = read_stdin_line);

// Writes a prompt to standard output without a line end and flushes it.
std::expected<void, ErrorReport> write_prompt(std::string_view text);

std::expected<std::unique_ptr<rt::Runtime>, ErrorReport> auth_runtime();

// The client of the account logins and refreshes: no custom headers, no extra trust roots.
std::expected<httpc::Client, ErrorReport> auth_http_client();
// The build's Codex issuer, parsed; an empty setting is refused before anything is sent.
std::expected<std::string, ErrorReport> builtin_codex_issuer_url();
// The build's Kimi Code account server, parsed likewise.
std::expected<std::string, ErrorReport> builtin_kimi_auth_host_url();

}  // namespace ow::cli::commands::auth

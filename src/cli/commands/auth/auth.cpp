#include "cli/commands/auth/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text_space.hpp"
#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/commands/auth/mcp/mcp.hpp"
#include "cli/commands/auth/provider/provider.hpp"
#include "cli/new_command.hpp"
#include "providers/account_servers.hpp"

namespace ow::cli::commands::auth {

CommandOutcome run(AuthArgs args, const std::optional<std::filesystem::path>& config_dir) {
  if (auto* mcp_args = std::get_if<cli::auth::McpAuthArgs>(&args.command)) return mcp::run(std::move(*mcp_args), config_dir);
  return provider::run(std::move(std::get<cli::auth::ProviderAuthArgs>(args.command).command), config_dir);
}

std::expected<config::TolerantEffectiveLoad, ErrorReport> load_config(const std::optional<std::filesystem::path>& config_dir) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ErrorReport{"failed to read current directory: " + ec.message(), false});
  auto loaded = config::load_effective_from_files_tolerant(global_config_dir_or_user(config_dir), project_config_dir(cwd));
  if (!loaded) return std::unexpected(ErrorReport{loaded.error().display(), false});
  return std::move(*loaded);
}

bool stdin_is_interactive() { return ::isatty(STDIN_FILENO) == 1; }

std::expected<std::string, std::string> read_stdin_line() {
  // One byte at a time, so nothing past the line stays in a buffer of ours.
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}

bool is_yes_answer(std::string_view answer) {
  const std::string_view a = base::trim_ascii(answer);
  return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
}

std::expected<void, ErrorReport> write_prompt(std::string_view text) {
  if (!write_all(STDOUT_FILENO, text))
    return std::unexpected(ErrorReport{std::string("failed to write prompt: ") + std::strerror(errno), false});
  return {};
}

std::expected<bool, ErrorReport> prompt_yes_no(std::string_view question, const LineReader& read) {
  OW_TRY(write_prompt(question));
  auto line = read();
  if (!line) return std::unexpected(ErrorReport{"failed to read prompt response: " + line.error(), false});
  return is_yes_answer(*line);
}

std::expected<std::unique_ptr<rt::Runtime>, ErrorReport> auth_runtime() {
  try {
    return std::make_unique<rt::Runtime>(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread,
                                                            .thread_name = "ow-auth"});
  } catch (const std::exception& e) {
    return std::unexpected(ErrorReport{std::string("failed to start auth runtime: ") + e.what(), false});
  }
}

std::expected<httpc::Client, ErrorReport> auth_http_client() {
  auto client = providers::account_login_client();
  if (!client) return std::unexpected(ErrorReport{"failed to build auth client: " + client.error().display(), false});
  return std::move(*client);
}

std::expected<std::string, ErrorReport> builtin_codex_issuer_url() {
  auto url = providers::parse_account_server_url(build_settings::codex_issuer_url(), "no Codex account server is set in this build");
  if (!url) return std::unexpected(ErrorReport{"invalid built-in codex issuer URL: " + url.error(), false});
  return std::move(*url);
}

std::expected<std::string, ErrorReport> builtin_kimi_auth_host_url() {
  auto url = providers::parse_account_server_url(build_settings::kimi_auth_host_url(), "no Kimi Code account server is set in this build");
  if (!url) return std::unexpected(ErrorReport{"invalid kimi code auth host URL: " + url.error(), false});
  return std::move(*url);
}

}  // namespace ow::cli::commands::auth

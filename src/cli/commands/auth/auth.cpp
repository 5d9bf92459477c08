#include "cli/commands/auth/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account_files/form_body.hpp"
#include "base/text_space.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/commands/auth/mcp/mcp.hpp"
#include "cli/commands/auth/provider/provider.hpp"
#include "cli/new_command.hpp"
#include "providers/transport.hpp"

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
  if (auto written = write_prompt(question); !written) return std::unexpected(written.error());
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
  // An account server behind a private CA is trusted through SSL_CERT_FILE, whose roots join the
  // system's here. Only the sign-in commands pay for reading the bundle: providers and the
  // daemon's clients keep curl's default, which costs every start nothing.
  auto roots = std::make_shared<std::vector<std::string>>();
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (auto loaded = providers::transport::load_trust_store(file)) *roots = std::move(*loaded);
  }
  auto client = providers::transport::build_provider_auth_client(std::move(roots));
  if (!client) return std::unexpected(ErrorReport{"failed to build auth client: " + client.error().display(), false});
  return std::move(*client);
}

namespace {

// The URL in its normalised form: a bare origin gains "/".
std::expected<std::string, std::string> parse_setting(std::string_view text, std::string_view missing) {
  if (text.empty()) return std::unexpected(std::string(missing));
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  if (!url.has_authority() || url.host().empty()) return std::unexpected(std::string("empty host"));
  return account_files::with_root_path(url.buffer());
}

}  // namespace

std::expected<std::string, ErrorReport> builtin_codex_issuer_url() {
  auto url = parse_setting(build_settings::codex_issuer_url(), "no Codex account server is set in this build");
  if (!url) return std::unexpected(ErrorReport{"invalid built-in codex issuer URL: " + url.error(), false});
  return std::move(*url);
}

std::expected<std::string, ErrorReport> builtin_kimi_auth_host_url() {
  auto url = parse_setting(build_settings::kimi_auth_host_url(), "no Kimi Code account server is set in this build");
  if (!url) return std::unexpected(ErrorReport{"invalid kimi code auth host URL: " + url.error(), false});
  return std::move(*url);
}

}  // namespace ow::cli::commands::auth

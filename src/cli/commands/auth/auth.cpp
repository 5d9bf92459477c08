#include "cli/commands/auth/auth.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text_space.hpp"
#include "cli/commands/auth/mcp/mcp.hpp"
#include "cli/dispatch.hpp"

namespace ow::cli::commands::auth {

CommandOutcome run(AuthArgs args, const std::optional<std::filesystem::path>& config_dir) {
  if (auto* mcp_args = std::get_if<cli::auth::McpAuthArgs>(&args.command)) return mcp::run(std::move(*mcp_args), config_dir);
  const auto& provider = std::get<cli::auth::ProviderAuthArgs>(args.command);
  std::string path = "auth provider";
  if (!provider.words.empty() && !provider.words.front().starts_with('-')) path += " " + provider.words.front();
  return std::unexpected(not_available(path));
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

}  // namespace ow::cli::commands::auth

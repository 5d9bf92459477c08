#include "cli/commands/auth/shared/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text_space.hpp"
#include "base/write_all.hpp"
#include "cli/commands/auth/auth.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "config/tui.hpp"
#include "proc/child.hpp"

namespace ow::cli::commands::auth::shared {

std::string authorization_url_link(std::string_view url, UrlLabel label) {
  const std::string_view name = label == UrlLabel::mcp ? "MCP authorization URL" : "the authorization URL";
  const config::TuiConfig defaults;
  tui::ProductionClipboard clipboard;
  const tui::ClipboardWriteOutcome outcome = clipboard.copy(url, defaults.copy.size_cap);
  return std::visit(
      [&](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, tui::ClipboardWriteOutcome::SentByEscape> ||
                      std::is_same_v<O, tui::ClipboardWriteOutcome::CopiedLocally>)
          return fmt::format("Copied {} to the clipboard.", name);
        else if constexpr (std::is_same_v<O, tui::ClipboardWriteOutcome::TooLarge>)
          return fmt::format("Could not copy {}: URL is {} bytes, over the {}-byte clipboard limit.", name, o.bytes, o.cap);
        else if constexpr (std::is_same_v<O, tui::ClipboardWriteOutcome::EscapeWriteFailed>)
          return fmt::format("Could not copy {} with OSC-52: {}", name, o.error);
        else if constexpr (std::is_same_v<O, tui::ClipboardWriteOutcome::LocalCopyFailed>)
          return fmt::format("Could not copy {} to the system clipboard: {}", name, o.local_error);
        else
          return fmt::format("Could not copy {} automatically: {}", name, o.message);
      },
      outcome.v);
}

std::expected<void, std::string> open_in_browser(std::string_view url) {
  std::vector<std::string> argv;
  if (const char* browser = std::getenv("BROWSER"); browser && !base::trim_ascii(browser).empty()) {
    std::string_view rest(browser);
    while (!(rest = base::trim_ascii(rest)).empty()) {
      const auto end = rest.find_first_of(" \t\r\n\v\f");
      argv.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  } else {
    argv.emplace_back("xdg-open");
  }
  // The URL is one argument of its own: never read by a shell.
  argv.emplace_back(url);
  proc::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::inherit;  // a browser's complaint reaches the user
  options.own_process_group = false;
  auto child = proc::spawn(options);
  if (!child) return std::unexpected(fmt::format("failed to run {}: {}", argv[0], std::strerror(child.error().error.code)));
  auto status = child->wait_blocking();
  if (!status) return std::unexpected(fmt::format("failed to wait for {}: {}", argv[0], std::strerror(status.error().code)));
  if (status->success()) return {};
  if (status->code) return std::unexpected(fmt::format("{} exited with status {}", argv[0], *status->code));
  return std::unexpected(fmt::format("{} was ended by a signal", argv[0]));
}

rt::oneshot::Receiver<PasteAnswer> spawn_paste_reader() {
  auto [tx, rx] = rt::oneshot::channel<PasteAnswer>();
  std::thread([tx = std::move(tx)]() mutable { (void)tx.send(read_stdin_line()); }).detach();
  return std::move(rx);
}

std::expected<void, OpenUrlError> open_url(std::string_view url, UrlOpener& opener) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(OpenUrlError{OpenUrlError::Kind::invalid_url, "invalid URL: " + parsed.error().message()});
  const std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(OpenUrlError{OpenUrlError::Kind::invalid_url, "unsupported URL scheme: " + scheme});
  if (auto opened = opener.open(url); !opened)
    return std::unexpected(OpenUrlError{OpenUrlError::Kind::open_failed, std::move(opened.error())});
  return {};
}

void open_or_copy(std::string_view url, UrlLabel label, UrlOpener& opener) {
  auto opened = open_url(url, opener);
  if (opened) return;
  (void)base::write_all(STDOUT_FILENO, fmt::format("Could not open browser automatically: {}\n", opened.error().message));
  (void)base::write_all(STDOUT_FILENO, authorization_url_link(url, label) + "\n");
}

}  // namespace ow::cli::commands::auth::shared

#include "cli/tui/clipboard/clipboard.hpp"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

namespace ow::cli::tui {

namespace {

namespace escape = ::ow::tui::escape;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string tmux_hint(bool inside_tmux) {
  return inside_tmux ? " Check tmux set-clipboard/passthrough settings." : "";
}

std::string osc_part(const std::optional<std::string>& terminal_error) {
  return terminal_error ? fmt::format("OSC-52 failed: {}; ", *terminal_error) : std::string();
}

ClipboardWriteOutcome copy_locally(std::string_view text, std::optional<std::string> terminal_error, bool inside_tmux,
                                   core::SystemClipboard& desktop) {
  auto copied = core::copy_text_to_clipboard(desktop, text);
  if (copied) return {ClipboardWriteOutcome::CopiedLocally{text.size(), std::move(terminal_error)}};
  return {ClipboardWriteOutcome::LocalCopyFailed{std::move(terminal_error), std::move(copied.error()), inside_tmux}};
}

}  // namespace

ClipboardEnvironment ClipboardEnvironment::probe(int fd) {
  return ClipboardEnvironment{::isatty(fd) == 1, variable("STY"), variable("TMUX"), variable("SSH_CONNECTION"),
                              variable("SSH_CLIENT")};
}

ClipboardWriteOutcome copy_text_to_clipboard(std::string_view text, std::uint64_t cap, const ClipboardEnvironment& env,
                                             int terminal_fd, core::SystemClipboard& desktop) {
  const bool tmux = env.inside_tmux();
  if (text.size() > cap) return {ClipboardWriteOutcome::TooLarge{text.size(), cap}};
  if (!env.stderr_is_terminal) {
    if (env.remote()) {
      return {ClipboardWriteOutcome::Unavailable{
          "stderr is not a TTY and no confirmed local desktop clipboard is available", tmux}};
    }
    return copy_locally(text, std::nullopt, tmux, desktop);
  }
  // tmux wins over screen when both are set.
  const escape::Passthrough passthrough =
      tmux ? escape::Passthrough::Tmux : env.inside_screen() ? escape::Passthrough::Screen : escape::Passthrough::None;
  const ClipboardTransport transport = tmux                  ? ClipboardTransport::tmux_wrapped
                                       : env.inside_screen() ? ClipboardTransport::screen_wrapped
                                                             : ClipboardTransport::plain;
  const std::string sequence = escape::clipboard_copy(text, passthrough);
  auto written = ::ow::tui::write_all(terminal_fd, sequence);
  if (written) return {ClipboardWriteOutcome::SentByEscape{text.size(), transport, tmux}};
  std::string error = written.error().message();
  if (env.remote()) return {ClipboardWriteOutcome::EscapeWriteFailed{std::move(error), tmux}};
  return copy_locally(text, std::move(error), tmux, desktop);
}

std::string clipboard_status_text(const ClipboardWriteOutcome& outcome) {
  using O = ClipboardWriteOutcome;
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::SentByEscape>) {
          const char* transport = o.transport == ClipboardTransport::tmux_wrapped     ? "tmux-wrapped OSC-52"
                                  : o.transport == ClipboardTransport::screen_wrapped ? "screen-wrapped OSC-52"
                                                                                      : "OSC-52";
          return fmt::format("Copied {} bytes via {}.{}", o.bytes, transport, tmux_hint(o.inside_tmux));
        } else if constexpr (std::is_same_v<T, O::TooLarge>) {
          return fmt::format("Selection is {} bytes; copy size cap is {} bytes", o.bytes, o.cap);
        } else if constexpr (std::is_same_v<T, O::EscapeWriteFailed>) {
          return fmt::format("Clipboard copy failed: OSC-52 write failed: {}.{}", o.error, tmux_hint(o.inside_tmux));
        } else if constexpr (std::is_same_v<T, O::CopiedLocally>) {
          if (!o.terminal_error) return fmt::format("Copied {} bytes via desktop clipboard.", o.bytes);
          return fmt::format("Copied {} bytes via desktop clipboard after OSC-52 failed: {}.", o.bytes, *o.terminal_error);
        } else if constexpr (std::is_same_v<T, O::LocalCopyFailed>) {
          return fmt::format("Clipboard copy failed: {}desktop clipboard failed: {}.{}", osc_part(o.terminal_error),
                             o.local_error, tmux_hint(o.inside_tmux));
        } else {
          return fmt::format("Clipboard copy failed: {}.{}", o.message, tmux_hint(o.inside_tmux));
        }
      },
      outcome.v);
}

bool reports_confirmed_copy(const ClipboardWriteOutcome& outcome) {
  return std::holds_alternative<ClipboardWriteOutcome::SentByEscape>(outcome.v) ||
         std::holds_alternative<ClipboardWriteOutcome::CopiedLocally>(outcome.v);
}

ClipboardWriteOutcome ProductionClipboard::copy(std::string_view text, std::uint64_t cap) {
  core::LinuxCommandClipboard desktop(core::LinuxCommandClipboard::current_environment());
  return copy_text_to_clipboard(text, cap, ClipboardEnvironment::probe(STDERR_FILENO), STDERR_FILENO, desktop);
}

}  // namespace ow::cli::tui

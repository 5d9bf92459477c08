// Copies one text to the clipboard the way a terminal program can: an OSC 52 sequence written
// to standard error in one write, wrapped for tmux or GNU screen when inside them, and the
// local desktop clipboard when that write is impossible or fails and the session is not remote.
// The environment is probed afresh for every copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/catalog/desktop_clipboard.hpp"

namespace ow::cli::tui {

struct ClipboardEnvironment {
  bool stderr_is_terminal = false;
  std::optional<std::string> sty, tmux, ssh_connection, ssh_client;

  // `fd` is the terminal channel (standard error); variables that are not valid UTF-8 count as
  // unset.
  static ClipboardEnvironment probe(int fd = 2);
  bool inside_tmux() const noexcept { return tmux && !tmux->empty(); }
  bool inside_screen() const noexcept { return sty && !sty->empty(); }
  // Set to any value, the empty one included.
  bool remote() const noexcept { return ssh_connection.has_value() || ssh_client.has_value(); }
};

enum class ClipboardTransport : std::uint8_t { plain, screen_wrapped, tmux_wrapped };

struct ClipboardWriteOutcome {
  struct SentByEscape {
    std::size_t bytes = 0;
    ClipboardTransport transport = ClipboardTransport::plain;
    bool inside_tmux = false;
    friend bool operator==(const SentByEscape&, const SentByEscape&) = default;
  };
  struct TooLarge {
    std::size_t bytes = 0;
    std::uint64_t cap = 0;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct EscapeWriteFailed {
    std::string error;
    bool inside_tmux = false;
    friend bool operator==(const EscapeWriteFailed&, const EscapeWriteFailed&) = default;
  };
  struct CopiedLocally {
    std::size_t bytes = 0;
    std::optional<std::string> terminal_error;
    friend bool operator==(const CopiedLocally&, const CopiedLocally&) = default;
  };
  struct LocalCopyFailed {
    std::optional<std::string> terminal_error;
    std::string local_error;
    bool inside_tmux = false;
    friend bool operator==(const LocalCopyFailed&, const LocalCopyFailed&) = default;
  };
  struct Unavailable {
    std::string message;
    bool inside_tmux = false;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<SentByEscape, TooLarge, EscapeWriteFailed, CopiedLocally, LocalCopyFailed, Unavailable> v;
  friend bool operator==(const ClipboardWriteOutcome&, const ClipboardWriteOutcome&) = default;
};

// Writes the escape to `terminal_fd` (standard error in the interface) with `desktop` as the
// fallback; `cap` is in bytes.
ClipboardWriteOutcome copy_text_to_clipboard(std::string_view text, std::uint64_t cap, const ClipboardEnvironment& env,
                                             int terminal_fd, core::SystemClipboard& desktop);

// What a copy reports on the status line.
std::string clipboard_status_text(const ClipboardWriteOutcome& outcome);
// Escape writes and desktop copies count as confirmed, whether or not the terminal acted.
bool reports_confirmed_copy(const ClipboardWriteOutcome& outcome);

// The copy the interface's actions go through; tests swap it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ClipboardWriteOutcome copy(std::string_view text, std::uint64_t cap) = 0;
};

// Standard error and the Linux desktop clipboard programs, the environment probed per copy.
class ProductionClipboard final : public Clipboard {
 public:
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t cap) override;
};

}  // namespace ow::cli::tui

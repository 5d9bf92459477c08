// The exact bytes the interface sends to the terminal besides cells: terminal modes, cursor,
// window title and bell, program status, hyperlinks, clipboard, and the background query.
// Each constant or builder gives one sequence; writing and flushing it is the caller's.
// ESC is 0x1B, BEL 0x07, ST the two bytes ESC '\'.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tui_kit/geometry.hpp"

namespace ow::tui::escape {

inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearAll = "\x1b[2J";
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
// Normal, button-event and any-event tracking, then the urxvt and SGR encodings; one write.
inline constexpr std::string_view kEnableMouseCapture = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view kDisableMouseCapture = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
// The keyboard protocol's flags: disambiguate escape codes 1, report event types 2, report
// alternate keys 4.
inline constexpr std::uint8_t kKeyboardFlags = 7;
inline constexpr std::string_view kPushKeyboardFlags = "\x1b[>7u";
inline constexpr std::string_view kPopKeyboardFlags = "\x1b[<1u";
inline constexpr std::string_view kBeginSynchronizedUpdate = "\x1b[?2026h";
inline constexpr std::string_view kEndSynchronizedUpdate = "\x1b[?2026l";
inline constexpr std::string_view kBell = "\x07";
inline constexpr std::string_view kLinkCloser = "\x1b]8;;\x1b\\";
// The background colour query, then primary device attributes: every terminal answers the
// second, so its reply ends the wait for the first.
inline constexpr std::string_view kBackgroundColorQuery = "\x1b]11;?\x1b\\";
inline constexpr std::string_view kPrimaryDeviceAttributesQuery = "\x1b[c";

// ESC [ {row+1} ; {column+1} H
std::string cursor_position(Position position);
void append_cursor_position(std::string& out, Position position);

// ESC [ > {flags} u
std::string push_keyboard_flags(std::uint8_t flags);

// Which terminal multiplexer sequences must pass through.
enum class Passthrough : std::uint8_t { None, Tmux, Screen };

// TMUX set and not empty wins over STY set and not empty; an absent variable is unset.
Passthrough passthrough_for(std::optional<std::string_view> tmux, std::optional<std::string_view> sty) noexcept;
// From the process environment, read anew on every call.
Passthrough passthrough_from_environment() noexcept;

// ESC P tmux; {sequence with every ESC doubled} ESC \ — tmux hands the inner sequence on.
std::string wrap_for_tmux(std::string_view sequence);

struct InvalidTitle {
  static constexpr std::string_view kMessage = "terminal title contains control bytes";
  std::string_view display() const noexcept { return kMessage; }
  friend bool operator==(const InvalidTitle&, const InvalidTitle&) = default;
};

// ESC ] 0 ; {title} BEL; inside tmux that sequence wrapped for tmux; inside GNU screen
// ESC k {title} ESC \. A title with a byte below 0x20, DEL, a C1 code point (U+0080 to
// U+009F: U+009C ends a string on terminals that honour C1) or invalid UTF-8 is refused whole.
std::expected<std::string, InvalidTitle> window_title(std::string_view title, Passthrough passthrough);
// The empty title in the same forms: it clears the title.
std::string clear_window_title(Passthrough passthrough);

// ESC ] 7501 ; {payload} ESC \ — the payload is the caller's, already checked.
std::string program_status(std::string_view payload);

// Percent-encodes a link target for the OSC 8 opener: "%" and two hex digits stay as they are
// (their case kept), ASCII letters and digits and ! # $ & ' ( ) * + , - . / : ; = ? @ [ ] _ ~
// are copied, every other byte becomes "%XX" in upper case. The result holds no control byte.
std::string encode_link_url(std::string_view url);
// ESC ] 8 ; id=L{index} ; {encoded url} ESC \ — one id per link, shared by all its runs.
std::string link_opener(std::uint32_t index, std::string_view url);

// ESC ] 52 ; c ; {text in padded base64} BEL, wrapped for tmux, or for GNU screen as
// ESC P {sequence with every ESC doubled} ESC \. Base64 never holds "?", so this is never the
// clipboard read query.
std::string clipboard_copy(std::string_view text, Passthrough passthrough);

}  // namespace ow::tui::escape

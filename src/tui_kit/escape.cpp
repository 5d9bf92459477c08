#include "tui_kit/escape.hpp"

#include <cstdlib>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace ow::tui::escape {
namespace {

void append_number(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// ESC P {prefix} {sequence with every ESC doubled} ESC \ .
std::string wrap_dcs(std::string_view prefix, std::string_view sequence) {
  std::string out;
  out.reserve(sequence.size() + prefix.size() + 8);
  out.append("\x1bP");
  out.append(prefix);
  for (const char c : sequence) {
    if (c == '\x1b') out.push_back('\x1b');
    out.push_back(c);
  }
  out.append("\x1b\\");
  return out;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool copied_in_link(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&'()*+,-./:;=?@[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// No C0 control, DEL or C1 code point, and valid UTF-8. C1 code points are the two-byte
// sequences C2 80 to C2 9F.
bool is_clean_title(std::string_view title) noexcept {
  for (std::size_t i = 0; i < title.size(); ++i) {
    const auto c = static_cast<unsigned char>(title[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < title.size() && static_cast<unsigned char>(title[i + 1]) <= 0x9F) return false;
  }
  return base::is_valid_utf8(title);
}

// The title must be clean already.
std::string title_sequence(std::string_view title, Passthrough passthrough) {
  if (passthrough == Passthrough::Screen) {
    std::string out = "\x1bk";
    out.append(title);
    out.append("\x1b\\");
    return out;
  }
  std::string osc = "\x1b]0;";
  osc.append(title);
  osc.push_back('\x07');
  return passthrough == Passthrough::Tmux ? wrap_dcs("tmux;", osc) : osc;
}

std::optional<std::string_view> env(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

void append_cursor_position(std::string& out, Position position) {
  out.append("\x1b[");
  append_number(out, unsigned{position.y} + 1);
  out.push_back(';');
  append_number(out, unsigned{position.x} + 1);
  out.push_back('H');
}

std::string cursor_position(Position position) {
  std::string out;
  append_cursor_position(out, position);
  return out;
}

std::string push_keyboard_flags(std::uint8_t flags) {
  std::string out = "\x1b[>";
  append_number(out, flags);
  out.push_back('u');
  return out;
}

Passthrough passthrough_for(std::optional<std::string_view> tmux, std::optional<std::string_view> sty) noexcept {
  if (tmux && !tmux->empty()) return Passthrough::Tmux;
  if (sty && !sty->empty()) return Passthrough::Screen;
  return Passthrough::None;
}

Passthrough passthrough_from_environment() noexcept { return passthrough_for(env("TMUX"), env("STY")); }

std::string wrap_for_tmux(std::string_view sequence) { return wrap_dcs("tmux;", sequence); }

std::expected<std::string, InvalidTitle> window_title(std::string_view title, Passthrough passthrough) {
  if (!is_clean_title(title)) return std::unexpected(InvalidTitle{});
  return title_sequence(title, passthrough);
}

std::string clear_window_title(Passthrough passthrough) { return title_sequence("", passthrough); }

std::string program_status(std::string_view payload) {
  std::string out = "\x1b]7501;";
  out.append(payload);
  out.append("\x1b\\");
  return out;
}

std::string encode_link_url(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == '%' && i + 2 < url.size() && is_hex_digit(url[i + 1]) && is_hex_digit(url[i + 2])) {
      out.append(url.substr(i, 3));
      i += 2;
    } else if (copied_in_link(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string link_opener(std::uint32_t index, std::string_view url) {
  std::string out = "\x1b]8;id=L";
  append_number(out, index);
  out.push_back(';');
  out.append(encode_link_url(url));
  out.append("\x1b\\");
  return out;
}

std::string clipboard_copy(std::string_view text, Passthrough passthrough) {
  std::string sequence = "\x1b]52;c;";
  sequence.append(base::base64_encode(text));
  sequence.push_back('\x07');
  switch (passthrough) {
    case Passthrough::Tmux:
      return wrap_for_tmux(sequence);
    case Passthrough::Screen:
      return wrap_dcs("", sequence);
    case Passthrough::None:
      break;
  }
  return sequence;
}

}  // namespace ow::tui::escape

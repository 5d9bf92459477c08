// Stepping through valid UTF-8 by characters (Unicode scalar values), for positions that
// count characters. Only for text known to be valid: a stray continuation byte would be
// stepped over as part of its neighbour.
#pragma once

#include <cstddef>
#include <string_view>

namespace ow::tui {

constexpr bool is_char_start(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

inline std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char b : text) n += is_char_start(b) ? 1 : 0;
  return n;
}

struct Steps {
  std::size_t byte = 0;   // where the walk stopped
  std::size_t chars = 0;  // characters passed, fewer than asked at the end of the text
};

// From `byte` (a character start) forward over at most `n` characters.
inline Steps advance_chars(std::string_view text, std::size_t byte, std::size_t n) noexcept {
  // The rest has no more characters than bytes: count it in one pass.
  if (text.size() - byte <= n) return {text.size(), count_chars(text.substr(byte))};
  std::size_t passed = 0;
  while (passed < n && byte < text.size()) {
    ++byte;
    while (byte < text.size() && !is_char_start(text[byte])) ++byte;
    ++passed;
  }
  return {byte, passed};
}

// From `byte` back over at most `n` characters.
inline std::size_t retreat_chars(std::string_view text, std::size_t byte, std::size_t n) noexcept {
  while (n > 0 && byte > 0) {
    --byte;
    while (byte > 0 && !is_char_start(text[byte])) --byte;
    --n;
  }
  return byte;
}

}  // namespace ow::tui

// White space at the ends of text: the ASCII sets protocols and file formats name, and the
// Unicode one of stored records. Which set a caller passes is part of its format, so a caller
// names the set rather than each keeping a copy of these loops.
#pragma once

#include <string_view>

#include "base/utf8.hpp"

namespace ow::base {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";  // isspace() in the C locale
inline constexpr std::string_view kLineSpace = " \t\r\n";        // blanks and line ends only
inline constexpr std::string_view kBlankSpace = " \t";           // blanks within one line

constexpr std::string_view trim_ascii(std::string_view text, std::string_view space = kAsciiSpace) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

constexpr std::string_view trim_ascii_start(std::string_view text, std::string_view space = kAsciiSpace) {
  const auto first = text.find_first_not_of(space);
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

constexpr std::string_view trim_ascii_end(std::string_view text, std::string_view space = kAsciiSpace) {
  const auto last = text.find_last_not_of(space);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// Without its trailing Unicode white space; white space only becomes empty.
inline std::string_view trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = decode_utf8_at(text, i);
    i += length;
    if (!is_unicode_whitespace(c)) end = i;
  }
  return text.substr(0, end);
}

// Empty, or made only of characters of `space`.
constexpr bool is_ascii_blank(std::string_view text, std::string_view space = kAsciiSpace) {
  return text.find_first_not_of(space) == std::string_view::npos;
}

// Empty, or Unicode white space only.
inline bool is_unicode_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace ow::base

#include "core/message/text_util.hpp"

namespace ow::core {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {
// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t valid_sequence(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (n == 2 ? 0x1f : n == 3 ? 0x0f : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if ((n == 3 && (v < 0x800 || (v >= 0xd800 && v <= 0xdfff))) || (n == 4 && (v < 0x10000 || v > 0x10ffff))) return 0;
  out = v;
  return n;
}
}  // namespace

char32_t next_char(std::string_view s, std::size_t& i) {
  char32_t c = 0;
  std::size_t n = valid_sequence(s, i, c);
  if (n == 0) return static_cast<unsigned char>(s[i++]);
  i += n;
  return c;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  std::size_t end = 0;   // just past the last non-space character
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    if (is_unicode_whitespace(c)) continue;
    if (!seen) start = at;
    seen = true;
    end = i;
  }
  return seen ? s.substr(start, end - start) : std::string_view{};
}

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

}  // namespace ow::core

#include "base/hex.hpp"

namespace ow::base {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace hex_detail {
int digit_value(char c, HexCase letter_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letter_case == HexCase::either && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The faulty character as a quoted literal; a byte outside printable ASCII shows as \u{..}.
std::string quoted(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: return fmt::format("'\\u{{{:x}}}'", b);
  }
}
}  // namespace hex_detail

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text, HexCase letter_case) {
  if (text.size() % 2 != 0) return std::unexpected(HexError{"Odd number of digits"});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hex_detail::digit_value(text[i], letter_case);
    if (hi < 0)
      return std::unexpected(HexError{fmt::format("Invalid character {} at position {}",
                                                  hex_detail::quoted(text[i]), i)});
    const int lo = hex_detail::digit_value(text[i + 1], letter_case);
    if (lo < 0)
      return std::unexpected(HexError{fmt::format("Invalid character {} at position {}",
                                                  hex_detail::quoted(text[i + 1]), i + 1)});
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace ow::base

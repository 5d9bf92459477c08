#include "tui_text/color_chip.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_theme/hsv.hpp"

namespace ow::tui_text {
namespace {

std::optional<std::uint8_t> hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// `pattern` is 4 bytes; `bytes` must have at least 4.
bool starts_with_ignore_ascii_case(std::string_view bytes, std::string_view pattern) noexcept {
  if (bytes.size() < 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (base::ascii_lowercase(bytes[k]) != base::ascii_lowercase(pattern[k])) return false;
  }
  return true;
}

bool is_ascii_alphanumeric(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The 6-digit form at text[i] == '#'.
std::optional<ColorChip> hex_literal(std::string_view text, std::size_t i) {
  if (i > 0 && is_ascii_alphanumeric(text[i - 1])) return std::nullopt;
  if (text.size() - i < 7) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 1; k <= 6; ++k) {
    const auto digit = hex_digit_value(text[i + k]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  if (i + 7 < text.size() && hex_digit_value(text[i + 7])) return std::nullopt;   // an 8-digit form
  return ColorChip{i, i + 7,
                   {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                    static_cast<std::uint8_t>(value)}};
}

// Bytes that can appear in the parentheses of a literal: numbers (with "inf", "infinity" and
// "nan"), commas and white space. No literal's parentheses hold anything else, so the search
// for ")" stops at the first other byte. Since "rgb(" and "hsv(" start with bytes outside
// this set, the searches from successive starts never overlap and the scan stays linear.
bool may_be_in_parentheses(char c) noexcept {
  switch (base::ascii_lowercase(c)) {
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
    case '+': case '-': case '.': case ',': case 'e': case 'i': case 'n': case 'f': case 'a': case 't': case 'y':
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return true;
    default:
      return false;
  }
}

// The position of the ")" that closes a literal whose text starts at `from`, or npos when
// there is none, or when a byte before it rules a literal out.
std::size_t find_close(std::string_view text, std::size_t from) {
  std::size_t j = from;
  while (j < text.size()) {
    const char c = text[j];
    if (c == ')') return j;
    if (may_be_in_parentheses(c)) {
      ++j;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) return std::string_view::npos;
    const tui::DecodedChar d = tui::decode_char(text, j);
    if (!d.valid || !base::is_unicode_whitespace(d.code_point)) return std::string_view::npos;
    j += d.length;
  }
  return std::string_view::npos;
}

// One "+" may stand where from_chars accepts only "-": drop it, then refuse a second sign.
bool drop_plus(std::string_view& s) {
  if (!s.starts_with('+')) return true;
  s.remove_prefix(1);
  return !s.starts_with('+') && !s.starts_with('-');
}

// An optional sign, then digits only; signed 32-bit.
std::optional<std::int32_t> parse_int(std::string_view s) {
  if (!drop_plus(s)) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A decimal floating-point number: an optional sign, digits with an optional point and
// exponent, or inf, infinity and nan in any case. Too large a magnitude reads as infinity,
// too small as zero, as IEEE parsing rounds them.
std::optional<double> parse_float(std::string_view s) {
  if (!drop_plus(s)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves no value on overflow or underflow; strtod in the C locale gives the
  // rounded one (the text is already known to be a plain decimal number).
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

double clamp_or_zero(double x, double hi) { return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, hi); }

// The three comma-separated parts of a literal's parentheses, trimmed.
std::optional<std::array<std::string_view, 3>> three_parts(std::string_view inside) {
  std::array<std::string_view, 3> parts;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t comma = inside.find(',');
    if ((comma == std::string_view::npos) != (k == 2)) return std::nullopt;
    parts[k] = base::trim_unicode_whitespace(inside.substr(0, comma));
    if (comma != std::string_view::npos) inside.remove_prefix(comma + 1);
  }
  return parts;
}

std::optional<std::array<std::uint8_t, 3>> functional_colour(bool hsv, std::string_view inside) {
  const auto parts = three_parts(inside);
  if (!parts) return std::nullopt;
  const bool fractions = hsv || std::ranges::any_of(*parts, [](std::string_view p) { return p.contains('.'); });
  std::array<std::uint8_t, 3> rgb{};
  if (fractions) {
    std::array<double, 3> values{};
    for (std::size_t k = 0; k < 3; ++k) {
      const auto v = parse_float((*parts)[k]);
      if (!v) return std::nullopt;
      values[k] = *v;
    }
    if (hsv) return tui_theme::hsv_to_rgb(clamp_or_zero(values[0], 360) / 360, clamp_or_zero(values[1], 1),
                                          clamp_or_zero(values[2], 1));
    for (std::size_t k = 0; k < 3; ++k) rgb[k] = tui_theme::unit_to_channel(values[k]);
    return rgb;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = parse_int((*parts)[k]);
    if (!v) return std::nullopt;
    rgb[k] = static_cast<std::uint8_t>(std::clamp<std::int32_t>(*v, 0, 255));
  }
  return rgb;
}

}  // namespace

std::vector<ColorChip> find_color_chips(std::string_view text) {
  std::vector<ColorChip> chips;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#') {
      if (const auto chip = hex_literal(text, i)) {
        chips.push_back(*chip);
        i = chip->end;
        continue;
      }
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    const bool rgb = starts_with_ignore_ascii_case(rest, "rgb(");
    if (!rgb && !starts_with_ignore_ascii_case(rest, "hsv(")) {
      ++i;
      continue;
    }
    const std::size_t close = find_close(text, i + 4);
    if (close != std::string_view::npos) {
      if (const auto colour = functional_colour(!rgb, text.substr(i + 4, close - i - 4))) {
        chips.push_back(ColorChip{i, close + 1, *colour});
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return chips;
}

}  // namespace ow::tui_text

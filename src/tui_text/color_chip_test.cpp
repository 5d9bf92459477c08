#include "tui_text/color_chip.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "tui_theme/hsv.hpp"

namespace ow::tui_text {
namespace {

using Chips = std::vector<ColorChip>;

std::string show(const Chips& chips) {
  std::string out;
  for (const ColorChip& c : chips) {
    out += "[" + std::to_string(c.start) + "," + std::to_string(c.end) + ") " + std::to_string(c.rgb[0]) + "," +
           std::to_string(c.rgb[1]) + "," + std::to_string(c.rgb[2]) + "; ";
  }
  return out;
}

TEST(FindColorChips, Table) {
  struct Row {
    std::string text;
    Chips want;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"#1e90ff", {{0, 7, {30, 144, 255}}}},
      {"#1E90FF", {{0, 7, {30, 144, 255}}}},
      {"color:#00ff00;", {{6, 13, {0, 255, 0}}}},
      {"a#123456", {}},        // a letter before "#"
      {"9#123456", {}},
      {"_#123456", {{1, 8, {0x12, 0x34, 0x56}}}},
      {"\xC3\xA9#ffffff", {{2, 9, {255, 255, 255}}}},   // "é" is not an ASCII letter
      {"#1234567", {}},        // 7 digits: not a 6-digit form
      {"#12345678", {}},
      {"#12345", {}},
      {"#abc", {}},
      {"#12345g", {}},
      {"#000000#ffffff", {{0, 7, {0, 0, 0}}}},   // the second "#" follows a digit
      {"#000000 #ffffff", {{0, 7, {0, 0, 0}}, {8, 15, {255, 255, 255}}}},
      {"rgb(30, 144, 255)", {{0, 17, {30, 144, 255}}}},
      {"RGB(1,2,3)", {{0, 10, {1, 2, 3}}}},
      {"rGb(1,2,3)", {{0, 10, {1, 2, 3}}}},
      {"rgb(300, -5, 128)", {{0, 17, {255, 0, 128}}}},
      {"rgb(+1, -0, 2)", {{0, 14, {1, 0, 2}}}},
      {"rgb(2147483647, 0, 0)", {{0, 21, {255, 0, 0}}}},
      {"rgb(2147483648, 0, 0)", {}},   // beyond 32 bits
      {"rgb(+-1, 2, 3)", {}},
      {"rgb(1e2, 0, 0)", {}},          // no ".": integers only
      {"rgb(0.5, 0.5, 1)", {{0, 16, {128, 128, 255}}}},
      {"rgb(.5, 5., -1)", {{0, 15, {128, 255, 0}}}},
      {"rgb(1.0, 1e-1, +0.2)", {{0, 20, {255, 26, 51}}}},
      {"rgb(1, 2)", {}},
      {"rgb(1, 2, 3, 4)", {}},
      {"rgb(1, 2, x)", {}},
      {"rgb(1, , 3)", {}},
      {"rgb(1, 2, 3", {}},
      {"rgb (1, 2, 3)", {}},
      {"rgb(\xE3\x80\x80" "1,\xC2\xA0" "2 ,3\t)", {{0, 17, {1, 2, 3}}}},   // Unicode white space trimmed
      {"hsv(120, 1, 1)", {{0, 14, {0, 255, 0}}}},
      {"HSV(210, 0.88, 1)", {{0, 17, {31, 143, 255}}}},
      {"hsv(400, 2, 1)", {{0, 14, {255, 0, 0}}}},     // hue clamped to 360
      {"hsv(-30, 1, 1)", {{0, 14, {255, 0, 0}}}},     // and to 0
      {"hsv(NaN, 1, 1)", {{0, 14, {255, 0, 0}}}},     // a NaN counts as 0
      {"hsv(120, 1, inf)", {{0, 16, {0, 255, 0}}}},
      {"hsv(120, 1, Infinity)", {{0, 21, {0, 255, 0}}}},
      {"hsv(120, 1, 1e400)", {{0, 18, {0, 255, 0}}}},   // overflows to infinity, clamped
      {"hsv(120, 1e-400, 1)", {{0, 19, {255, 255, 255}}}},   // underflows to 0: grey
      {"hsv(120, 1, infinit)", {}},
      {"hsv(1, 2)", {}},
      {"xrgb(1,2,3)", {{1, 11, {1, 2, 3}}}},        // no boundary check for the functional forms
      {"rgb(1,2,3)hsv(0,0,0)", {{0, 10, {1, 2, 3}}, {10, 20, {0, 0, 0}}}},
      {"rgb(rgb(1,2,3))", {{4, 14, {1, 2, 3}}}},
      {"rgb(hsv(0,0,1), 2, 3)", {{4, 14, {255, 255, 255}}}},
      {"see #ff0000 and rgb(0, 0, 255).", {{4, 11, {255, 0, 0}}, {16, 30, {0, 0, 255}}}},
  };
  for (const Row& row : rows) EXPECT_EQ(show(find_color_chips(row.text)), show(row.want)) << row.text;
}

// Hostile texts of a mebibyte: each ends, and gives what the rules say (a quadratic scan
// would not end within the test's time-out).
TEST(FindColorChips, MebibyteTexts) {
  std::string unclosed;
  while (unclosed.size() < (1u << 20)) unclosed += "rgb(";
  EXPECT_TRUE(find_color_chips(unclosed).empty());
  EXPECT_TRUE(find_color_chips(unclosed + ")").empty());   // the last "rgb(" closes, with one part

  std::string almost;
  while (almost.size() < (1u << 20)) almost += "rgb(1,2,3";
  EXPECT_EQ(show(find_color_chips(almost + ")")), show({{almost.size() - 9, almost.size() + 1, {1, 2, 3}}}));

  std::string spaces = "rgb(1, 2," + std::string(1u << 20, ' ') + "3)";
  EXPECT_EQ(find_color_chips(spaces).size(), 1u);
  std::string spaced_starts;
  while (spaced_starts.size() < (1u << 20)) spaced_starts += "hsv(1    ";
  EXPECT_TRUE(find_color_chips(spaced_starts + ")").empty());
}

// The rules as written, with the plain search for the first ")" after every start: the scan
// must find exactly the same chips.
namespace reference {

std::optional<double> parse_double(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s.find_first_of("xXpP(") != std::string_view::npos || std::isspace(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(s);
  char* end = nullptr;
  const double v = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_integer(std::string_view s) {
  std::size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  if (k == s.size()) return std::nullopt;
  for (std::size_t j = k; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  if (s.size() - k > 12) return std::nullopt;
  const long long v = std::stoll(std::string(s));
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return v;
}

std::uint8_t unit(double x) { return tui_theme::unit_to_channel(x); }

Chips find(std::string_view text) {
  Chips out;
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#') {
      if ((i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) && text.size() - i >= 7 &&
          std::all_of(text.begin() + i + 1, text.begin() + i + 7, hex) && !(i + 7 < text.size() && hex(text[i + 7]))) {
        const auto v = std::stoul(std::string(text.substr(i + 1, 6)), nullptr, 16);
        out.push_back({i, i + 7, {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}});
        i += 7;
        continue;
      }
      ++i;
      continue;
    }
    std::string head(text.substr(i, 4));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t close = text.find(')', i + 4);
    if ((head == "rgb(" || head == "hsv(") && close != std::string_view::npos) {
      std::vector<std::string_view> parts;
      std::string_view inside = text.substr(i + 4, close - i - 4);
      for (std::size_t comma; (comma = inside.find(',')) != std::string_view::npos; inside.remove_prefix(comma + 1))
        parts.push_back(base::trim_unicode_whitespace(inside.substr(0, comma)));
      parts.push_back(base::trim_unicode_whitespace(inside));
      std::optional<std::array<std::uint8_t, 3>> rgb;
      if (parts.size() == 3) {
        const bool dot = std::ranges::any_of(parts, [](std::string_view p) { return p.contains('.'); });
        if (head == "hsv(" || dot) {
          const auto a = parse_double(parts[0]), b = parse_double(parts[1]), c = parse_double(parts[2]);
          if (a && b && c) {
            const auto cl = [](double x, double hi) { return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, hi); };
            rgb = head == "hsv(" ? tui_theme::hsv_to_rgb(cl(*a, 360) / 360, cl(*b, 1), cl(*c, 1))
                                 : std::array<std::uint8_t, 3>{unit(*a), unit(*b), unit(*c)};
          }
        } else {
          const auto a = parse_integer(parts[0]), b = parse_integer(parts[1]), c = parse_integer(parts[2]);
          const auto cl = [](long long x) { return static_cast<std::uint8_t>(std::clamp(x, 0LL, 255LL)); };
          if (a && b && c) rgb = std::array<std::uint8_t, 3>{cl(*a), cl(*b), cl(*c)};
        }
      }
      if (rgb) {
        out.push_back({i, close + 1, *rgb});
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return out;
}

}  // namespace reference

TEST(FindColorChips, SameChipsAsThePlainSearchOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "rgb(", "RGB(", "hsv(", "#", "#a0b1c2", "0", "1", "25", "255", "300", "-", "+", ".", ".5", ",", ", ",
      " ",    ")",    "e",    "E", "inf",     "nan", "x", "a", "f", "\xE3\x80\x80", "\xC2\xA0", "\xC3\xA9",
      "\t",   "(",    "ff",   "9", "1e5",     "y",   "t", "n", "i",
  };
  std::mt19937 rng(87);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  int with_chips = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    const Chips got = find_color_chips(text);
    ASSERT_EQ(show(got), show(reference::find(text))) << text;
    with_chips += got.empty() ? 0 : 1;
  }
  EXPECT_GT(with_chips, 1000);   // the alphabet makes chips often enough to mean something
}

}  // namespace
}  // namespace ow::tui_text

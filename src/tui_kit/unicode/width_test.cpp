#include "tui_kit/unicode/width.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui {
namespace {

struct WidthRow {
  const char* name;
  std::string text;
  std::size_t width;
  std::size_t graphemes;
};

TEST(StrWidth, SequenceRulesAndGraphemes) {
  const WidthRow rows[] = {
      {"ascii", "a", 1, 1},
      {"cjk", "中", 2, 1},
      {"combining acute", "e\u0301", 1, 1},
      {"skin tone modifier", "👍🏽", 2, 1},
      {"zwj sequence", "👩\u200d💻", 2, 1},
      {"flag pair", "🇫🇷", 2, 1},
      {"lone regional indicator", "🇫", 1, 1},
      {"keycap", "1\ufe0f\u20e3", 2, 1},
      {"text-default heart", "❤", 1, 1},
      {"heart with emoji presentation", "❤\ufe0f", 2, 1},
      {"emoji-default watch", "⌚", 2, 1},
      {"watch with text presentation", "⌚\ufe0e", 1, 1},
      {"right-to-left override", "\u202e", 0, 1},
      {"zero-width space", "\u200b", 0, 1},
      {"tab", "\t", 0, 1},
      // Rows utf8proc alone gets wrong.
      {"keycap without presentation selector", "#\u20e3", 2, 1},
      {"tag sequence flag", "🏴\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", 2, 1},
      {"family of four", "👨\u200d👩\u200d👧\u200d👦", 2, 1},
      {"three regional indicators", "🇫🇷🇩", 3, 2},
      {"conjoining hangul syllable", "\u1100\u1161\u11a8", 2, 1},
      {"text presentation on a non-emoji keeps its width", "中\ufe0e", 2, 1},
      {"emoji presentation on a letter is ignored", "a\ufe0f", 1, 1},
      {"crlf is one grapheme", "\r\n", 0, 1},
      {"mixed", "ab中👍🏽", 6, 4},
      {"ill-formed bytes read as U+FFFD each", "a\xff\xe4\xb8", 3, 3},
  };
  for (const WidthRow& row : rows) {
    EXPECT_EQ(str_width(row.text), row.width) << row.name;
    EXPECT_EQ(grapheme_count(row.text), row.graphemes) << row.name;
  }
}

TEST(CharWidth, PerCharacter) {
  EXPECT_EQ(char_width(U'a'), 1);
  EXPECT_EQ(char_width(U'中'), 2);
  EXPECT_EQ(char_width(0x0301), 0);
  EXPECT_EQ(char_width(0x200B), 0);
  EXPECT_EQ(char_width(0x1B), 0);
  EXPECT_EQ(char_width(0x9B), 0);
  EXPECT_EQ(char_width(0xD800), 1);
  EXPECT_EQ(char_width(0x110000), 1);
}

TEST(GraphemeCursor, FlagsControlAndLossyGraphemes) {
  GraphemeCursor cursor("\x1b[\xc3");
  Grapheme g;
  ASSERT_TRUE(cursor.next(g));
  EXPECT_EQ(g.bytes, "\x1b");
  EXPECT_TRUE(g.has_control);
  EXPECT_EQ(g.width, 0);
  ASSERT_TRUE(cursor.next(g));
  EXPECT_EQ(g.bytes, "[");
  EXPECT_FALSE(g.has_control);
  ASSERT_TRUE(cursor.next(g));
  EXPECT_EQ(g.bytes, "\xc3");
  EXPECT_TRUE(g.lossy);
  EXPECT_EQ(g.width, 1);
  EXPECT_FALSE(cursor.next(g));
}

TEST(GraphemeCursor, ThousandCombiningMarksAreOneGrapheme) {
  std::string text = "x";
  for (int i = 0; i < 1000; ++i) text += "\u0301";
  text += "y";
  GraphemeCursor cursor(text);
  Grapheme g;
  ASSERT_TRUE(cursor.next(g));
  EXPECT_EQ(g.bytes.size(), 2001u);
  EXPECT_EQ(g.width, 1);
  ASSERT_TRUE(cursor.next(g));
  EXPECT_EQ(g.bytes, "y");
}

// The decoder must split ill-formed input exactly where the lossy conversion does, or a cell
// could show other replacement characters than the text that was measured.
TEST(DecodeChar, AgreesWithLossyConversionOnRandomBytes) {
  std::mt19937 rng(83);
  const unsigned char alphabet[] = {0x41, 0x80, 0xBF, 0xC2, 0xC0, 0xDF, 0xE0, 0xE1, 0xED, 0xA0,
                                    0x9F, 0xF0, 0xF4, 0x90, 0x8F, 0xF5, 0xFF, 0x20, 0xEF, 0xB8};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(alphabet[rng() % sizeof alphabet]);
    std::string decoded;
    for (std::size_t pos = 0; pos < bytes.size();) {
      const DecodedChar d = decode_char(bytes, pos);
      ASSERT_GT(d.length, 0);
      if (d.valid) decoded.append(bytes, pos, d.length);
      else base::append_utf8(decoded, 0xFFFD);
      pos += d.length;
    }
    EXPECT_EQ(decoded, base::utf8_lossy(bytes)) << "round " << round;
  }
}

}  // namespace
}  // namespace ow::tui

#include "tui_text/wrap/plain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_text/wrap/line_breaks.hpp"

namespace ow::tui_text {
namespace {

using Rows = std::vector<std::string>;

TEST(PerCharWidth, CharactersAndEscapeSequences) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t width;
  };
  const Row rows[] = {
      {"ascii", "abc", 3},
      {"wide", "中文", 4},
      {"combining mark", "e\u0301", 1},
      // Sequences count character by character here; the emoji correction sees the rest.
      {"skin tone sequence", "👍🏽", 4},
      {"heart with presentation selector", "❤\ufe0f", 1},
      {"controls", "a\tb\x01", 2},
      {"ill-formed byte", "a\xff" "b", 3},
      {"csi", "\x1b[1;31mred\x1b[0m", 3},
      {"osc ended by bel", "\x1b]8;;http://x\alink\x1b]8;;\a", 4},
      {"osc ended by st", "\x1b]0;title\x1b\\ok", 2},
      {"unterminated csi counts as characters", "\x1b[12", 3},
      {"unterminated osc counts as characters", "\x1b]0;ab", 5},
      {"osc containing a csi opener", "\x1b]0;\x1b[x\a!", 1},
  };
  for (const Row& row : rows) EXPECT_EQ(per_char_width(row.text), row.width) << row.name;
}

TEST(PerCharWidth, ManyUnterminatedSequencesStayLinear) {
  std::string text;
  for (int i = 0; i < 300000; ++i) text += "\x1b]ab";
  EXPECT_EQ(per_char_width(text), 900000u);
}

TEST(LineBreakOpportunities, IcuRows) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::size_t> breaks;
  };
  const Row rows[] = {
      {"empty", "", {}},
      {"spaces", "ab cd", {3, 5}},
      {"flags break only between the pair", "🇫🇷🇩🇪", {8, 16}},
      {"zwj sequence stays whole", "a 👩\u200d💻 b", {2, 14, 15}},
      {"skin tone stays with its emoji", "👍🏽 x", {9, 10}},
      {"after a hyphen", "well-known", {5, 10}},
      // Not every space is a break: none after an opening bracket, none before a slash.
      {"opening bracket holds on across spaces", "a (  b", {2, 6}},
      {"no break before a slash", "x / y", {4, 5}},
      {"an url breaks after its slashes", "http://x.com/a-b", {7, 13, 15, 16}},
  };
  for (const Row& row : rows) EXPECT_EQ(line_break_opportunities(row.text), row.breaks) << row.name;
}

TEST(WrapPlain, Rows) {
  struct Row {
    const char* name;
    std::string text;
    std::string indent;
    std::uint16_t width;
    Rows rows;
  };
  const std::string digest(97, 'f');
  const Row rows[] = {
      {"empty", "", "", 10, {""}},
      {"short piece keeps its text without trailing spaces", "hello  world  ", "", 20, {"hello  world"}},
      {"only spaces", "    ", "", 10, {""}},
      {"line feeds force breaks", "a\n\nb", "", 10, {"a", "", "b"}},
      {"break at spaces", "one two three four", "", 9, {"one two", "three", "four"}},
      {"long word cut to the width", "abcdefghij", "", 4, {"abcd", "efgh", "ij"}},
      {"wide characters", "中中中", "", 5, {"中中", "中"}},
      {"flags at any width", "🇫🇷🇩🇪", "", 1, {"🇫🇷", "🇩🇪"}},
      {"flags side by side when they fit", "🇫🇷🇩🇪", "", 4, {"🇫🇷🇩🇪"}},
      {"zwj sequence is never cut", "a 👩\u200d💻 b", "", 2, {"a", "👩\u200d💻", "b"}},
      {"zwj sequence fitting", "a 👩\u200d💻 b", "", 7, {"a 👩\u200d💻", "b"}},
      {"skin tone is never cut", "👍🏽 x", "", 2, {"👍🏽", "x"}},
      {"hyphen between letters", "well-known", "", 6, {"well-", "known"}},
      {"hyphen between digits", "2024-06", "", 5, {"2024-", "06"}},
      {"hyphen at the start", "-item", "", 3, {"-it", "em"}},
      {"double hyphen", "a--b", "", 3, {"a--", "b"}},
      // Equal cost (2025 each): the later row takes the short word.
      {"tie", "apple pear a", "", 10, {"apple", "pear a"}},
      {"digest after a short word", "see " + digest, "", 100, {"see", digest}},
      {"continuation rows start with the indent", "- aaa bbb ccc", "  ", 7, {"- aaa", "  bbb", "  ccc"}},
      {"a piece after a line feed is a continuation", "- a\nb", "  ", 10, {"- a", "  b"}},
      {"an empty piece after a line feed has no indent", "- a\n\nb", "  ", 10, {"- a", "", "  b"}},
      // The spaces inside an unbreakable fragment are ordinary characters when it is cut.
      {"bracket and spaces cut between characters", "a (  bc", "", 2, {"a", "( ", " b", "c"}},
      {"no break inside an escape sequence", "aa \x1b]0;x y\abb", "", 3, {"aa", "\x1b]0;x y\abb"}},
      {"width 0 fits a character per row", "ab", "", 0, {"a", "b"}},
  };
  for (const Row& row : rows) EXPECT_EQ(wrap_plain(row.text, row.indent, row.width), row.rows) << row.name;
}

TEST(WrapPlain, MebibyteWordIsCutIntoFullRows) {
  const std::string word(1 << 20, 'x');
  const Rows rows = wrap_plain(word, "", 100);
  ASSERT_EQ(rows.size(), (word.size() + 99) / 100);
  for (std::size_t k = 0; k + 1 < rows.size(); ++k) ASSERT_EQ(rows[k].size(), 100u) << k;
}

}  // namespace
}  // namespace ow::tui_text

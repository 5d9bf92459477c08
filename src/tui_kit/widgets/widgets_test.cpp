#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/clear.hpp"
#include "tui_kit/widgets/paragraph.hpp"

namespace ow::tui {
namespace {

using testing::assert_buffer_eq;
using testing::matches_snapshot;
using testing::with_lines;

std::filesystem::path widget_snapshot(const char* name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/tui_kit/testdata" / (std::string(name) + ".snap");
}

Line plain(std::string text) { return Line{{Span{std::move(text), {}}}, {}, std::nullopt}; }

Text lines(std::initializer_list<const char*> texts) {
  Text text;
  for (const char* t : texts) text.lines.push_back(plain(t));
  return text;
}

TEST(BlockScreen, BothTitlesTheBottomOneTooLong) {
  Buffer buffer(Rect{0, 0, 22, 6});
  const Block block{
      .style = {.bg = Color::indexed(236)},
      .border_style = {.fg = NamedColor::DarkGray},
      .title = Line{{Span{" Settings ", {.add_modifier = Modifier::kBold}}}, {}, std::nullopt},
      .title_bottom = Line{{Span{"[Esc]", {.fg = NamedColor::Cyan}}, Span{" close this window now", {}}}, {}, std::nullopt},
  };
  block.render(Rect{1, 1, 20, 4}, buffer);
  EXPECT_TRUE(matches_snapshot(buffer, widget_snapshot("block_titles")));
  EXPECT_EQ(Block::inner(Rect{1, 1, 20, 4}), (Rect{2, 2, 18, 2}));
}

TEST(Block, TitleAlignment) {
  struct Row {
    Alignment alignment;
    const char* top;
  };
  const Row rows[] = {{Alignment::Left, "┌ab──────┐"}, {Alignment::Center, "┌───ab───┐"}, {Alignment::Right, "┌──────ab┐"}};
  for (const Row& row : rows) {
    Buffer buffer(Rect{0, 0, 10, 3});
    Block{.title = Line{{Span{"ab", {}}}, {}, row.alignment}}.render(buffer.area(), buffer);
    EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({row.top, "│        │", "└────────┘"})));
  }
}

TEST(ParagraphScreen, CutAtTheEdgeWithAWideCharacterInTheLastColumn) {
  Buffer buffer = with_lines({"........", "........", "........", "........"});
  Text text = lines({"abcde中x", "中文字ab", "ab中"});
  text.lines[2].alignment = Alignment::Right;
  const Paragraph paragraph{.text = std::move(text), .style = {.bg = NamedColor::Blue}};
  paragraph.render(Rect{1, 0, 6, 3}, buffer);
  EXPECT_TRUE(matches_snapshot(buffer, widget_snapshot("paragraph_cut")));
}

TEST(ParagraphScreen, WrappedWithALongWordAndTrailingSpaces) {
  Buffer buffer(Rect{0, 0, 10, 9});
  // The spaces at the break and at the end of the first line are red, to show where they go.
  Text text = lines({"see overlongwordthere and", "  indented text", "", "end  "});
  const Style red{.bg = NamedColor::Red};
  text.lines[0].spans.push_back(Span{"   ", red});
  text.lines[0].spans.push_back(Span{"more", {}});
  text.lines[0].spans.push_back(Span{"   ", red});
  const Paragraph paragraph{
      .text = std::move(text),
      .style = {.fg = NamedColor::White},
      .wrap = true,
  };
  paragraph.render(Rect{1, 0, 8, 9}, buffer);
  EXPECT_TRUE(matches_snapshot(buffer, widget_snapshot("paragraph_wrap")));
  EXPECT_EQ(paragraph.line_count(8), 9u);
}

TEST(ParagraphScreen, ScrolledInsideABlock) {
  Buffer buffer(Rect{0, 0, 8, 4});
  Paragraph paragraph{
      .text = lines({"zero", "one 中 x", "two two", "three"}),
      .block = Block{.title = plain("T")},
      .scroll = {1, 3},
  };
  paragraph.render(buffer.area(), buffer);
  EXPECT_TRUE(matches_snapshot(buffer, widget_snapshot("paragraph_scroll")));

  // Wrapped text scrolls by rows; the horizontal offset does not apply.
  Buffer wrapped(Rect{0, 0, 5, 2});
  Paragraph{.text = lines({"aa bb cc dd ee"}), .wrap = true, .scroll = {1, 3}}.render(wrapped.area(), wrapped);
  EXPECT_TRUE(assert_buffer_eq(wrapped, with_lines({"cc dd", "ee   "})));
}

// The rows a paragraph shows at a width, with the blanks at their ends trimmed.
std::vector<std::string> rows_of(const Paragraph& p, std::uint16_t width) {
  Buffer buffer(Rect{0, 0, width, 30});
  p.render(buffer.area(), buffer);
  std::vector<std::string> out;
  for (std::size_t y = 0; y < p.line_count(width); ++y) {
    std::string row;
    unsigned covered = 0;
    for (std::uint16_t x = 0; x < width; ++x) {
      const Cell& c = buffer.at(x, static_cast<std::uint16_t>(y));
      if (covered == 0) row += c.symbol.view();
      else --covered;
      if (covered == 0 && c.symbol.width() > 1) covered = c.symbol.width() - 1u;
    }
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(row);
  }
  return out;
}

TEST(Paragraph, WordWrapRows) {
  using Rows = std::vector<std::string>;
  struct Row {
    const char* name;
    const char* text;
    std::uint16_t width;
    Rows expected;
  };
  const Row rows[] = {
      {"words that fit", "aaa bb c", 8, {"aaa bb c"}},
      {"a break drops its white space", "aaaa bbbb", 4, {"aaaa", "bbbb"}},
      {"white space at a row's end starts no row", "abcd   ", 4, {"abcd"}},
      {"white space before a word that does not fit", "ab   cd", 4, {"ab", "cd"}},
      {"a word wider than the row gets rows of its own", "ab cdefghij", 4, {"ab", "cdef", "ghij"}},
      {"a word wider than the row after indentation starts there", "  abcdefgh", 4, {"  ab", "cdef", "gh"}},
      {"indentation is kept", "  indented words", 10, {"  indented", "words"}},
      {"indentation the first word does not fit after is dropped", "   abcd e", 4, {"abcd", "e"}},
      {"wide graphemes break between them", "中文字", 3, {"中", "文", "字"}},
      {"a grapheme wider than the row is left out", "a 中 b", 1, {"a", "b"}},
      {"no-break space joins words", "ab\u00a0cd ef", 5, {"ab\u00a0cd", "ef"}},
      {"a zero-width space is a break", "ab\u200bcd", 3, {"ab", "cd"}},
      {"an empty line is one row", "", 4, {""}},
  };
  for (const Row& row : rows) {
    const Paragraph p{.text = lines({row.text}), .wrap = true};
    EXPECT_EQ(rows_of(p, row.width), row.expected) << row.name;
  }
}

TEST(Paragraph, MebibyteLinesWrapIntoAFewRows) {
  std::string words;
  while (words.size() < (1u << 20)) words += "word ";
  const std::string spaces_then_x = std::string(1u << 20, ' ') + "x";
  const std::string tabs_between = "a" + std::string(1u << 20, '\t') + "b";
  const Paragraph p{.text = lines({words.c_str(), spaces_then_x.c_str(), tabs_between.c_str()}), .wrap = true};
  Buffer buffer(Rect{0, 0, 10, 2});
  p.render(buffer.area(), buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"word word ", "word word "})));
  EXPECT_EQ(p.line_count(10), words.size() / 5 / 2 + 2);
  EXPECT_EQ(rows_of(Paragraph{.text = lines({spaces_then_x.c_str(), tabs_between.c_str()}), .wrap = true}, 10),
            (std::vector<std::string>{"x", "ab"}));
}

TEST(Paragraph, LineCount) {
  const Paragraph plain_text{.text = lines({"a long line", "b"})};
  EXPECT_EQ(plain_text.line_count(3), 2u);
  EXPECT_EQ(plain_text.line_count(0), 0u);
  const Paragraph wrapped{.text = lines({"aa bb cc", "", "d"}), .wrap = true};
  EXPECT_EQ(wrapped.line_count(5), 4u);
  const Paragraph boxed{.text = lines({"aa bb cc"}), .block = Block{}, .wrap = true};
  EXPECT_EQ(boxed.line_count(7), 4u);
  EXPECT_EQ(boxed.line_count(2), 2u);
}

TEST(Paragraph, LineAndSpanStylesPatchOverTheParagraphStyle) {
  Buffer buffer(Rect{0, 0, 4, 1});
  const Paragraph p{
      .text = Text{{Line{{Span{"a", {.fg = NamedColor::Red}}, Span{"b", {}}}, {.add_modifier = Modifier::kBold},
                         std::nullopt}}},
      .style = {.bg = NamedColor::Blue},
  };
  p.render(buffer.area(), buffer);
  Buffer expected = with_lines({"ab  "});
  expected.set_style(expected.area(), {.bg = NamedColor::Blue});
  expected.set_style({0, 0, 2, 1}, {.add_modifier = Modifier::kBold});
  expected.set_style({0, 0, 1, 1}, {.fg = NamedColor::Red});
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
}

TEST(Widgets, EmptyAreasDrawNothing) {
  const Rect areas[] = {{1, 1, 0, 2}, {1, 1, 3, 0}, {40, 40, 3, 3}};
  for (const Rect area : areas) {
    Buffer buffer = with_lines({"abcd", "efgh", "ijkl"});
    const Buffer before = buffer;
    Block{.style = {.bg = NamedColor::Red}, .title = plain("t")}.render(area, buffer);
    Paragraph{.text = lines({"xyz"}), .style = {.bg = NamedColor::Red}, .block = Block{}}.render(area, buffer);
    Clear{}.render(area, buffer);
    EXPECT_TRUE(assert_buffer_eq(buffer, before)) << area.x << "," << area.y << " " << area.width << "x" << area.height;
  }
}

TEST(Widgets, PartlyOutsideTheBufferIsClipped) {
  Buffer buffer(Rect{0, 0, 4, 3});
  Block{}.render(Rect{2, 1, 6, 6}, buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"    ", "  ┌─", "  │ "})));
  Block{}.render(Rect{65534, 65534, 65535, 65535}, buffer);
  Paragraph{.text = lines({"xyz"})}.render(Rect{65535, 0, 10, 10}, buffer);
  Paragraph{.text = lines({"xyz"}), .alignment = Alignment::Center}.render(Rect{65535, 0, 10, 10}, buffer);
  Paragraph{.text = lines({"xyz"}), .alignment = Alignment::Right, .wrap = true}.render(Rect{65534, 0, 65535, 3}, buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"    ", "  ┌─", "  │ "})));
}

TEST(Clear, ResetsTheRectangleAndBreaksAGlyphReachingIntoIt) {
  Buffer buffer = with_lines({"a中bcd", "efghij"});
  buffer.set_style(buffer.area(), {.fg = NamedColor::Red});
  Clear{}.render(Rect{2, 0, 2, 2}, buffer);
  Buffer expected = with_lines({"a   cd", "ef  ij"});
  expected.set_style({0, 0, 2, 2}, {.fg = NamedColor::Red});
  expected.set_style({4, 0, 2, 2}, {.fg = NamedColor::Red});
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
}

}  // namespace
}  // namespace ow::tui

#include "tui_text/wrap/wrap.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tui_kit/unicode/width.hpp"

namespace ow::tui_text {

void PrintTo(const RowMark& m, std::ostream* os) {
  *os << "{" << m.start << ", " << m.end << ", " << m.link << ", " << m.start_col << ", " << m.end_col << "}";
}

namespace {

const tui::Style kRed{.fg = tui::NamedColor::Red};
const tui::Style kBlue{.fg = tui::NamedColor::Blue};

tui::Line line(std::string text, tui::Style style = {}) { return tui::Line{{tui::Span{std::move(text), style}}}; }

tui::Text text_of(std::vector<std::string> lines) {
  tui::Text text;
  for (std::string& l : lines) text.lines.push_back(line(std::move(l)));
  return text;
}

// A row without its styles: the span texts, the source range and whether it starts on a
// dropped space.
struct RowView {
  std::vector<std::string> spans;
  std::size_t start_char = 0;
  std::size_t end_char = 0;
  bool after_space = false;
  friend bool operator==(const RowView&, const RowView&) = default;
};

void PrintTo(const RowView& r, std::ostream* os) {
  *os << "{";
  for (const std::string& s : r.spans) *os << '"' << s << "\" ";
  *os << r.start_char << ".." << r.end_char << (r.after_space ? " after_space" : "") << "}";
}

std::vector<RowView> view(const std::vector<WrappedRow>& rows) {
  std::vector<RowView> out;
  for (const WrappedRow& row : rows) {
    RowView v{{}, row.start_char, row.end_char, row.after_space};
    for (const tui::Span& span : row.spans) v.spans.push_back(span.content);
    out.push_back(v);
  }
  return out;
}

TEST(WrapLine, Rows) {
  struct Row {
    const char* name;
    std::string text;
    std::uint16_t width;
    std::vector<RowView> rows;
  };
  const Row rows[] = {
      {"empty line", "", 10, {{{}, 0, 0, false}}},
      {"spaces that fit", "   ", 10, {{{}, 0, 0, false}}},
      {"fits", "hello", 10, {{{"hello"}, 0, 5, false}}},
      {"break at a space: the next row starts on it",
       "one two three",
       8,
       {{{"one two"}, 0, 7, false}, {{"three"}, 7, 13, true}}},
      {"long word cut inside", "abcdefgh", 4, {{{"abcd"}, 0, 4, false}, {{"efgh"}, 4, 8, false}}},
      {"line feed", "ab\ncd", 10, {{{"ab"}, 0, 2, false}, {{"cd"}, 2, 5, true}}},
      {"bullet item hangs under its text",
       "- first item with enough words to wrap",
       16,
       {{{"- first item"}, 0, 12, false},
        {{"  ", "with enough"}, 12, 24, true},
        {{"  ", "words to wrap"}, 24, 38, true}}},
      {"numbered item with leading spaces hangs by 6",
       "  12. item and more words here",
       14,
       {{{"  12. item"}, 0, 10, false},
        {{"      ", "and more"}, 10, 19, true},
        {{"      ", "words"}, 19, 25, true},
        {{"      ", "here"}, 25, 30, true}}},
      {"bullet dot", "• aaa bbb", 5, {{{"• aaa"}, 0, 5, false}, {{"  ", "bbb"}, 5, 9, true}}},
      {"star", "* aaa bbb", 5, {{{"* aaa"}, 0, 5, false}, {{"  ", "bbb"}, 5, 9, true}}},
      {"no space after the hyphen", "-item with some words to wrap", 12,
       {{{"-item with"}, 0, 10, false}, {{"some words"}, 10, 21, true}, {{"to wrap"}, 21, 29, true}}},
      {"no space after the dot", "•item aaa", 5, {{{"•item"}, 0, 5, false}, {{"aaa"}, 5, 9, true}}},
      {"no space after the number", "12.item aaa", 7, {{{"12.item"}, 0, 7, false}, {{"aaa"}, 7, 11, true}}},
      {"tab before the marker", "\t- aaa bbb", 6, {{{"\t- aaa"}, 0, 6, false}, {{"bbb"}, 6, 10, true}}},
      {"indent as wide as the width is not used", "- ab cd", 2,
       {{{"-"}, 0, 1, false}, {{"ab"}, 1, 4, true}, {{"cd"}, 4, 7, true}}},
      {"a piece wider than the continuation rows is not squeezed beside the marker",
       "- 中中",
       3,
       {{{"-"}, 0, 1, false}, {{"  ", "中"}, 1, 3, true}, {{"  ", "中"}, 3, 4, false}}},
      {"leading white-space row is dropped",
       "     abcdefghij",
       5,
       {{{"abcde"}, 0, 10, false}, {{"fghij"}, 10, 15, false}}},
      // Narrowed below the indent, the first row holds only the leading spaces and goes; the
      // row that opens the list keeps its indent apart from its text.
      {"blank first row of a re-wrapped list item",
       "   - \u263a\ufe0f\u263a\ufe0f",
       6,
       {{{"     ", "-"}, 0, 4, false},
        {{"     ", "\u263a\ufe0f"}, 4, 7, true},
        {{"     ", "\u263a\ufe0f"}, 7, 9, false}}},
      {"ill-formed byte reads as one replacement character", "a\xff" "b", 10, {{{"a\uFFFDb"}, 0, 3, false}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(view(wrap_line(3, line(row.text), {}, row.width)), row.rows) << row.name;
  }
}

// A short line of printable ASCII takes a shorter road; it gives exactly the rows of the long
// one, which a link mark outside the text forces and which then marks nothing.
TEST(WrapLine, AShortAsciiLineWrapsAsTheGeneralRoadDoes) {
  const tui::Style bold{.add_modifier = tui::Modifier::kBold};
  const std::vector<tui::Line> lines = {
      line("   1  int main() { return 0; }"),
      line("trailing spaces   "),
      line("     "),
      line("a"),
      tui::Line{{tui::Span{"red ", kRed}, tui::Span{"and red", kRed}, tui::Span{" blue", kBlue}}},
      tui::Line{{tui::Span{"", kRed}, tui::Span{"x ", bold}, tui::Span{"   ", kBlue}}},
      tui::Line{{tui::Span{"- item one", {}}, tui::Span{" tail", kBlue}}},
      line("12. numbered entry that is longer than the narrow widths below"),
  };
  const std::vector<LinkMark> elsewhere{{100000, 100001, 7}};
  for (const tui::Line& l : lines) {
    std::size_t size = 0;
    for (const tui::Span& span : l.spans) size += span.content.size();
    for (const std::uint16_t width : {std::uint16_t{1}, std::uint16_t{8}, static_cast<std::uint16_t>(size),
                                      static_cast<std::uint16_t>(size + 1), std::uint16_t{200}}) {
      if (width == 0) continue;
      SCOPED_TRACE("width " + std::to_string(width) + ": " + l.spans.front().content);
      EXPECT_EQ(wrap_line(3, l, {}, width), wrap_line(3, l, elsewhere, width));
    }
  }
}

TEST(WrapLine, RowsCarryTheirLineAndNoAux) {
  const std::vector<WrappedRow> rows = wrap_line(7, line("one two three"), {}, 8);
  ASSERT_EQ(rows.size(), 2u);
  for (const WrappedRow& row : rows) {
    EXPECT_EQ(row.source_line, 7u);
    EXPECT_EQ(row.aux, 0u);
  }
}

TEST(WrapLine, StylesFollowTheirCharacters) {
  // Equal styles merge, a style change inside a word lands on its character, and the hanging
  // indent is unstyled.
  tui::Line styled{{{"ab", kRed}, {"c", kRed}, {"def", kBlue}, {" gh", kBlue}}};
  std::vector<WrappedRow> rows = wrap_line(0, styled, {}, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].spans, (std::vector<tui::Span>{{"abc", kRed}, {"d", kBlue}}));
  EXPECT_EQ(rows[1].spans, (std::vector<tui::Span>{{"ef", kBlue}}));
  EXPECT_EQ(rows[2].spans, (std::vector<tui::Span>{{"gh", kBlue}}));

  tui::Line item{{{"- ", kRed}, {"aaa bbb", kBlue}}};
  rows = wrap_line(0, item, {}, 5);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].spans, (std::vector<tui::Span>{{"- ", kRed}, {"aaa", kBlue}}));
  EXPECT_EQ(rows[1].spans, (std::vector<tui::Span>{{"  ", {}}, {"bbb", kBlue}}));
}

TEST(WrapLine, EmojiPresentationRowsAreRewrappedUntilTheyFit) {
  struct Row {
    const char* name;
    std::string text;
    std::uint16_t width;
    std::vector<std::string> rows;
  };
  const std::string smile = "\u263a\ufe0f";  // one column per character, two when drawn
  const Row rows[] = {
      {"narrowed by the excess", "ab" + smile, 3, {"ab", smile}},
      {"the width goes down to 1 and stops", smile + smile + smile, 3, {smile, smile, smile}},
      {"no selector, no correction", "ab\u263a", 3, {"ab\u263a"}},
  };
  for (const Row& row : rows) {
    const std::vector<WrappedRow> wrapped = wrap_line(0, line(row.text), {}, row.width);
    std::vector<std::string> texts;
    for (const WrappedRow& w : wrapped) {
      std::string t;
      for (const tui::Span& s : w.spans) t += s.content;
      EXPECT_LE(tui::str_width(t), row.width) << row.name;
      texts.push_back(t);
    }
    EXPECT_EQ(texts, row.rows) << row.name;
  }
}

TEST(WrapLine, LongEmojiLineEnds) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "\u263a\ufe0f";
  const std::vector<WrappedRow> rows = wrap_line(0, line(text), {}, 100);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().end_char, 200000u);
}

TEST(WrapLine, MebibyteLineOfWords) {
  std::string text;
  while (text.size() < (1u << 20)) text += "word ";
  const std::vector<LinkMark> marks{{0, 9, 0}};
  const std::vector<WrappedRow> rows = wrap_line(0, line(text), marks, 100);
  ASSERT_GT(rows.size(), text.size() / 100);
  std::size_t start = 0;
  for (const WrappedRow& row : rows) {
    ASSERT_EQ(row.start_char, start);
    ASSERT_EQ(row.spans.size(), 1u);
    ASSERT_LE(row.spans[0].content.size(), 100u);
    start = row.end_char;
  }
  EXPECT_EQ(rows[0].marks, (std::vector<RowMark>{{0, 9, 0, 0, 9}}));
}

TEST(WrapLine, Marks) {
  struct Row {
    const char* name;
    std::string text;
    std::uint16_t width;
    std::vector<LinkMark> marks;
    std::vector<std::vector<RowMark>> rows;
  };
  const Row rows[] = {
      {"mark across a break", "one two three", 8, {{4, 13, 9}}, {{{4, 7, 9, 4, 7}}, {{8, 13, 9, 0, 5}}}},
      {"mark only over the dropped space", "aaa bbb", 3, {{3, 4, 0}}, {{}, {}}},
      {"mark over a zero-width character", "a\u200bb", 10, {{1, 2, 0}}, {{}}},
      {"start above end", "abc", 10, {{2, 1, 0}}, {{}}},
      {"beyond the line", "abc", 10, {{5, 9, 0}, {2, 9, 1}}, {{{2, 3, 1, 2, 3}}}},
      {"wide characters measure two columns", "中文字", 10, {{1, 3, 0}}, {{{1, 3, 0, 2, 6}}}},
      {"columns start after the hanging indent", "- aaa bbb", 5, {{6, 9, 4}}, {{}, {{6, 9, 4, 2, 5}}}},
      {"marks keep their order, one per row each", "ab cd", 10, {{3, 5, 1}, {0, 2, 0}},
       {{{3, 5, 1, 3, 5}, {0, 2, 0, 0, 2}}}},
  };
  for (const Row& row : rows) {
    const std::vector<WrappedRow> wrapped = wrap_line(0, line(row.text), row.marks, row.width);
    std::vector<std::vector<RowMark>> got;
    for (const WrappedRow& w : wrapped) got.push_back(w.marks);
    EXPECT_EQ(got, row.rows) << row.name;
  }
}

TEST(WrapStyledLines, WidthAndIndent) {
  const tui::Text text = text_of({"", "abc"});
  EXPECT_TRUE(wrap_text(text, 0).empty());
  EXPECT_TRUE(wrap_text_with_indent(text, 4, 4).empty());
  EXPECT_TRUE(wrap_text_with_indent(text, 4, 5).empty());
  EXPECT_EQ(wrap_text(text, 10).size(), 2u);
}

TEST(WrapStyledLines, IndentStartsEveryRowAndShiftsMarks) {
  const std::string long_line = "word " + std::string(40, 'x') + " tail";
  const tui::Text text = text_of({long_line, "", "- a list item"});
  const std::vector<WrappedRow> rows = wrap_text_with_indent(text, 40, 4);
  ASSERT_GE(rows.size(), 5u);
  for (const WrappedRow& row : rows) {
    ASSERT_FALSE(row.spans.empty());
    EXPECT_EQ(row.spans.front(), (tui::Span{"    ", {}}));
    std::string t;
    for (const tui::Span& s : row.spans) t += s.content;
    EXPECT_LE(tui::str_width(t), 40u) << t;
  }
  // The wrapping width is 36: the 40 x's are cut at 36.
  EXPECT_EQ(rows[1].spans.back().content, std::string(36, 'x'));

  const std::vector<std::vector<LinkMark>> marks{{{0, 4, 2}}};
  const std::vector<WrappedRow> marked = wrap_styled_lines(text, marks, 40, 4);
  ASSERT_FALSE(marked.empty());
  EXPECT_EQ(marked[0].marks, (std::vector<RowMark>{{0, 4, 2, 4, 8}}));
  // Lines past the end of the marks list have none.
  for (std::size_t k = 1; k < marked.size(); ++k) EXPECT_TRUE(marked[k].marks.empty());
}

TEST(WrapStyledLines, LinesFollowEachOther) {
  const tui::Text text = text_of({"one two three", "", "four"});
  const std::vector<WrappedRow> rows = wrap_text(text, 8);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].source_line, 0u);
  EXPECT_EQ(rows[1].source_line, 0u);
  EXPECT_EQ(rows[2].source_line, 1u);
  EXPECT_TRUE(rows[2].spans.empty());
  EXPECT_EQ(rows[3].source_line, 2u);
}

TEST(StyledSegment, SkipsDroppedWhiteSpaceAndRunsOut) {
  const tui::Line source_line{{{"a  b", kRed}, {"c", kBlue}}};
  const std::vector<SourceChar> source = source_characters(source_line);
  std::size_t p = 0;
  EXPECT_EQ(styled_segment("a", source, p), (std::vector<tui::Span>{{"a", kRed}}));
  EXPECT_EQ(p, 1u);
  // The two spaces are dropped: "b" finds its own character.
  EXPECT_EQ(styled_segment("bcd", source, p), (std::vector<tui::Span>{{"b", kRed}, {"c", kBlue}, {"d", {}}}));
  EXPECT_EQ(p, 5u);
}

TEST(PrependRowIndent, ShiftsAndCapsColumns) {
  WrappedRow row;
  row.spans = {{"x", kRed}};
  row.marks = {{0, 1, 0, 3, 65534}};
  prepend_row_indent(row, 2);
  EXPECT_EQ(row.spans.front(), (tui::Span{"  ", {}}));
  EXPECT_EQ(row.marks, (std::vector<RowMark>{{0, 1, 0, 5, 65535}}));
}

}  // namespace
}  // namespace ow::tui_text

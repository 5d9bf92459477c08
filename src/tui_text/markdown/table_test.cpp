#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tui_text/markdown/render.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::tui_text::table_test {
namespace {

using tui_theme::ThemeToken;

using test_support::theme;
using test_support::token;

std::string line_text(const tui::Line& line) {
  std::string out;
  for (const tui::Span& span : line.spans) out += span.content;
  return out;
}
std::vector<std::string> texts(const MarkdownOutput& out) {
  std::vector<std::string> lines;
  for (const tui::Line& line : out.text.lines) lines.push_back(line_text(line));
  return lines;
}
std::string rule(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\xE2\x94\x80";
  return out;
}
const std::string kBar = " \xE2\x94\x82 ";
const std::string kCross = "\xE2\x94\x80\xE2\x94\xBC\xE2\x94\x80";

// The rule as written: one column narrowed by one per step.
std::vector<std::size_t> fit_one_at_a_time(std::vector<std::size_t> widths, std::size_t budget) {
  while (std::accumulate(widths.begin(), widths.end(), std::size_t{0}) > budget) {
    std::size_t widest = widths.size();
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (widths[i] > 3 && (widest == widths.size() || widths[i] >= widths[widest])) widest = i;
    }
    if (widest == widths.size()) break;
    --widths[widest];
  }
  return widths;
}

TEST(TableWidths, ShrinkTheRightmostWidest) {
  struct Row {
    std::vector<std::size_t> widths;
    std::size_t budget;
    std::vector<std::size_t> fitted;
  };
  const std::vector<Row> rows = {
      {{10, 10, 3}, 14, {6, 5, 3}},
      {{3, 3, 3}, 3, {3, 3, 3}},
      {{20, 4}, 100, {20, 4}},
      {{9, 9, 9}, 25, {9, 8, 8}},
      {{50, 3, 7}, 12, {5, 3, 4}},
  };
  for (const Row& row : rows) {
    std::vector<std::size_t> widths = row.widths;
    fit_column_widths(widths, row.budget);
    EXPECT_EQ(widths, row.fitted) << row.budget;
  }
  std::mt19937 random(89);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::size_t> widths(1 + random() % 6);
    for (std::size_t& w : widths) w = 3 + random() % 15;
    const std::size_t budget = random() % 60;
    std::vector<std::size_t> fitted = widths;
    fit_column_widths(fitted, budget);
    EXPECT_EQ(fitted, fit_one_at_a_time(widths, budget)) << round;
  }
}

TEST(Tables, Layout) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::size_t> width;
    std::vector<std::string> lines;
  };
  const std::string ten = "aaaaaaaaaa";
  const std::string tenb = "bbbbbbbbbb";
  const std::vector<Row> rows = {
      {"ample width", "| Name | Value |\n|---|---|\n| a | 1 |", 80,
       {"Name" + kBar + "Value", rule(4) + kCross + rule(5), "a   " + kBar + "1    "}},
      {"no width never narrows", "| " + ten + ten + " | b |\n|---|---|", std::nullopt,
       {ten + ten + kBar + "b  ", rule(20) + kCross + rule(3)}},
      {"width 20 with texts 10, 10 and 2", "| " + ten + " | " + tenb + " | cc |\n|---|---|---|", 20,
       {"aaaaaa" + kBar + "bbbbb" + kBar + "cc ", "aaaa  " + kBar + "bbbbb" + kBar + "   ",
        rule(6) + kCross + rule(5) + kCross + rule(3)}},
      {"three columns at width 5 stay at 3", "| a | b | c |\n|---|---|---|", 5,
       {"a  " + kBar + "b  " + kBar + "c  ", rule(3) + kCross + rule(3) + kCross + rule(3)}},
      {"a header-only table", "| h |\n|---|", 80, {"h  ", rule(3)}},
      {"an empty cell is spaces", "| a | b |\n|---|---|\n|  | x |", 80,
       {"a  " + kBar + "b  ", rule(3) + kCross + rule(3), "   " + kBar + "x  "}},
      {"short rows are padded, long ones add columns", "| a | b |\n|---|---|\n| 1 |", 80,
       {"a  " + kBar + "b  ", rule(3) + kCross + rule(3), "1  " + kBar + "   "}},
      {"wide characters count two columns", "| \xE4\xB8\xAD\xE6\x96\x87 | \xF0\x9F\x91\x8D |\n|---|---|", 80,
       {"\xE4\xB8\xAD\xE6\x96\x87" + kBar + "\xF0\x9F\x91\x8D ", rule(4) + kCross + rule(3)}},
      {"a cell wrapped in its column", "| a | long words here |\n|---|---|", 12,
       {"a  " + kBar + "long  ", "   " + kBar + "words ", "   " + kBar + "here  ", rule(3) + kCross + rule(6)}},
  };
  for (const Row& row : rows) {
    const MarkdownOutput out = render_markdown_inner_with_math(row.input, theme(), row.width, false);
    EXPECT_THAT(texts(out), ::testing::ElementsAreArray(row.lines)) << row.name;
    EXPECT_EQ(out.marks.size(), out.text.lines.size()) << row.name;
  }
}

TEST(Tables, Styles) {
  const MarkdownOutput out =
      render_markdown_inner_with_math("| H |\n|---|\n| **x** |", theme(), 80, false);
  ASSERT_EQ(out.text.lines.size(), 3u);
  EXPECT_EQ(out.text.lines[0].spans[0], (tui::Span{"H", token(ThemeToken::accent)}));
  EXPECT_EQ(out.text.lines[0].spans[1], (tui::Span{"  ", token(ThemeToken::accent)}));
  EXPECT_EQ(out.text.lines[1].spans[0].style, token(ThemeToken::muted));
  tui::Style bold = token(ThemeToken::body);
  bold.add_modifier.insert(tui::Modifier::kBold);
  EXPECT_EQ(out.text.lines[2].spans[0], (tui::Span{"x", bold}));
  EXPECT_EQ(out.text.lines[2].spans[1], (tui::Span{"  ", token(ThemeToken::body)}));
}

TEST(Tables, LinkMarksCarryIntoTheirColumn) {
  const MarkdownOutput out =
      render_markdown_inner_with_math("| Name | Where |\n|---|---|\n| abc | [the site](u) |", theme(), 80, false);
  ASSERT_EQ(out.text.lines.size(), 3u);
  EXPECT_EQ(out.links, (std::vector<MarkdownLink>{{"the site", "u"}}));
  // "abc " pads to the column's 4, then " │ ": the link starts at character 7.
  EXPECT_EQ(out.marks[2], (std::vector<LinkMark>{{7, 15, 0}}));

  const MarkdownOutput wrapped =
      render_markdown_inner_with_math("| a | b |\n|---|---|\n| x | [one two](u) |", theme(), 9, false);
  EXPECT_THAT(texts(wrapped), ::testing::ElementsAre("a  " + kBar + "b  ", rule(3) + kCross + rule(3),
                                                     "x  " + kBar + "one", "   " + kBar + "two"));
  EXPECT_EQ(wrapped.marks[2], (std::vector<LinkMark>{{6, 9, 0}}));
  EXPECT_EQ(wrapped.marks[3], (std::vector<LinkMark>{{6, 9, 0}}));
}

TEST(Tables, WrapCellAndClipMarks) {
  BufferedCell cell;
  tui::Style red;
  red.fg = tui::Color::rgb(255, 0, 0);
  cell.spans = {{"ab ", {}}, {"cd", red}};
  cell.marks = {{1, 5, 7}};
  const std::vector<WrappedCellLine> lines = wrap_table_cell(cell, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (WrappedCellLine{{{"ab", {}}}, {{1, 2, 7}}}));
  EXPECT_EQ(lines[1], (WrappedCellLine{{{"cd", red}}, {{0, 2, 7}}}));
  EXPECT_EQ(wrap_table_cell(BufferedCell{}, 3), std::vector<WrappedCellLine>{WrappedCellLine{}});

  const std::vector<LinkMark> marks = {{0, 2, 0}, {2, 6, 1}, {8, 9, 2}};
  EXPECT_EQ(clip_link_marks(marks, 3, 7), (std::vector<LinkMark>{{0, 3, 1}}));
  EXPECT_EQ(clip_link_marks(marks, 0, 9), (std::vector<LinkMark>{{0, 2, 0}, {2, 6, 1}, {8, 9, 2}}));
  EXPECT_TRUE(clip_link_marks(marks, 6, 8).empty());
}

}  // namespace
}  // namespace ow::tui_text::table_test

#include "tui_kit/paint.hpp"

#include <gtest/gtest.h>

#include "tui_kit/testing/buffer_text.hpp"

namespace ow::tui {
namespace {

using testing::assert_buffer_eq;
using testing::with_lines;

TEST(PaintSpansRow, ClipsEachSpanAndAdvancesByItsWidth) {
  struct Row {
    const char* name;
    std::vector<Span> spans;
    Rect area;
    const char* expected;
  };
  const Row rows[] = {
      {"spans side by side", {{"ab", {}}, {"中", {}}, {"c", {}}}, {1, 0, 6, 2}, ".ab中c."},
      {"a span cut at the right edge", {{"abcde", {}}, {"x", {}}}, {1, 0, 3, 1}, ".abc..."},
      {"a wide grapheme that does not fit leaves its cell and ends the row", {{"abc", {}}, {"中", {}}, {"d", {}}},
       {0, 0, 4, 1}, "abc...."},
      {"dropped graphemes take no columns", {{"a\x1b", {}}, {"b", {}}}, {0, 0, 7, 1}, "ab....."},
      {"only the top row", {{"ab", {}}}, {0, 1, 7, 1}, "......."},
      {"zero width draws nothing", {{"ab", {}}}, {0, 0, 0, 1}, "......."},
  };
  for (const Row& row : rows) {
    Buffer buffer = with_lines({".......", "......."});
    paint_spans_row(buffer, row.area, row.spans);
    Buffer expected = with_lines({row.expected, "......."});
    if (row.area.y == 1) expected = with_lines({".......", "ab....."});
    EXPECT_TRUE(assert_buffer_eq(buffer, expected)) << row.name;
  }
}

TEST(PaintSpansRow, EachSpanKeepsItsStyle) {
  Buffer buffer(Rect{0, 0, 4, 1});
  const Span spans[] = {{"a", {.fg = NamedColor::Red}}, {"b", {.bg = NamedColor::Blue}}};
  paint_spans_row(buffer, buffer.area(), spans);
  Buffer expected = with_lines({"ab  "});
  expected.at(0, 0).fg = NamedColor::Red;
  expected.at(1, 0).bg = NamedColor::Blue;
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
}

TEST(SetTruncatedString, CutsBeforeAWideGraphemeThatWouldPassTheWidth) {
  Buffer buffer = with_lines({"......"});
  const Position end = set_truncated_string(buffer, 1, 0, 3, "ab中", {.fg = NamedColor::Green});
  EXPECT_EQ(end, (Position{3, 0}));
  Buffer expected = with_lines({".ab..."});
  expected.set_style({1, 0, 2, 1}, {.fg = NamedColor::Green});
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
  EXPECT_EQ(set_truncated_string(buffer, 0, 0, 0, "abc", {}), (Position{0, 0}));
}

}  // namespace
}  // namespace ow::tui

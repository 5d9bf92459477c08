#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tui_kit/soft_wrap.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::tui {

void PrintTo(const TextPosition& p, std::ostream* os);

namespace {

using Lines = std::vector<std::string>;
using testing::assert_buffer_eq;
using testing::matches_snapshot;
using testing::with_lines;

std::filesystem::path snapshot(const char* name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/tui_kit/testdata" / (std::string(name) + ".snap");
}

TextArea wrapped(Lines lines, TextPosition cursor = {}) {
  TextArea area(std::move(lines));
  area.set_soft_wrap(true);
  area.move_cursor(CursorMove::Jump(static_cast<std::uint16_t>(cursor.row), static_cast<std::uint16_t>(cursor.col)));
  return area;
}

struct WrapRow {
  const char* name;
  std::string line;
  std::uint16_t width;
  std::vector<std::string> rows;
};

TEST(SoftWrap, BreaksBeforeTheCharacterThatWouldOverflow) {
  const WrapRow rows[] = {
      {"empty", "", 5, {""}},
      {"exactly the width", "abcd", 4, {"abcd"}},
      {"one more", "abcde", 4, {"abcd", "e"}},
      {"no space is needed", "ab cd", 3, {"ab ", "cd"}},
      {"wide characters", "中文字", 5, {"中文", "字"}},
      {"a wide character wider than the width", "a中b", 1, {"a", "中", "b"}},
      {"width 0 is width 1", "ab", 0, {"a", "b"}},
      {"a combining mark stays with its base", "e\u0301x", 1, {"e\u0301", "x"}},
      {"a control character counts 0", "\x1b[2J", 2, {"\x1b[2", "J"}},
      {"a zero-width character at a row's end", "ab\u200bc", 2, {"ab\u200b", "c"}},
      // Per character, not per grapheme: the heart is 1 + 0 here although it draws 2 wide.
      {"per-character widths", "❤\ufe0fab", 2, {"❤\ufe0fa", "b"}},
  };
  for (const WrapRow& row : rows) {
    EXPECT_EQ(wrap_lines_for_width(row.line, row.width), row.rows) << row.name;
    EXPECT_EQ(wrap_row_count(row.line, row.width), row.rows.size()) << row.name;
  }
}

TEST(SoftWrap, AsciiWidthsAreThoseOfTheWidthFunction) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string line(2, static_cast<char>(c));
    EXPECT_EQ(wrap_segments(line, 1).size(), char_width(c) == 0 ? 1u : 2u) << "U+" << std::hex << static_cast<int>(c);
  }
}

TEST(SoftWrap, SegmentsCoverTheLineAndCountLikeTheRows) {
  // Random lines mixing narrow, wide, zero-width and control characters; the row count's
  // short-line shortcut must agree with the full walk.
  const char* pieces[] = {"a", "b", " ", "中", "\u0301", "\x1b", "é", "😀", "\u200b"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string line;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) line += pieces[random() % std::size(pieces)];
    const auto width = static_cast<std::uint16_t>(random() % 6);
    const std::vector<WrapSegment> segments = wrap_segments(line, width);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.size(), wrap_row_count(line, width)) << line;
    EXPECT_EQ(segments.front().begin_byte, 0u);
    EXPECT_EQ(segments.back().end_byte, line.size());
    for (std::size_t i = 1; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].begin_byte, segments[i - 1].end_byte);
      EXPECT_EQ(segments[i].begin_char, segments[i - 1].end_char);
    }
  }
}

TEST(TextAreaScreen, SoftWrapAtWidthsOneTwoAndForty) {
  Buffer buffer = with_lines({"..............................................", "..............................................",
                              "..............................................", "..............................................",
                              "..............................................", ".............................................."});
  TextArea area = wrapped({"ab中c", "", "x"});
  area.set_style(Style{.fg = NamedColor::Yellow});
  area.render(Rect{0, 0, 1, 6}, buffer);
  area.render(Rect{2, 0, 2, 6}, buffer);
  area.render(Rect{5, 0, 40, 6}, buffer);
  EXPECT_TRUE(matches_snapshot(buffer, snapshot("text_area_wrap")));
}

TEST(TextAreaScreen, ASelectionAcrossAWrap) {
  Buffer buffer(Rect{0, 0, 8, 4});
  TextArea area = wrapped({"hello world again", "next"}, {0, 3});
  area.start_selection();
  area.move_cursor(CursorMove::Jump(1, 2));
  area.set_style(Style{.fg = NamedColor::White});
  area.set_selection_style(Style{.bg = NamedColor::Blue});
  area.render(Rect{1, 0, 6, 4}, buffer);
  EXPECT_TRUE(matches_snapshot(buffer, snapshot("text_area_selection")));
}

TEST(TextAreaScreen, TheScrollShowsTheCursorRow) {
  // Four lines of twelve characters, three rows each at width 4: twelve rows.
  const Lines lines{"v00-v01-v02-", "v03-v04-v05-", "v06-v07-v08-", "v09-v10-v11-"};
  struct Row {
    const char* name;
    TextPosition cursor;
    std::optional<std::uint32_t> top_row;
    std::initializer_list<std::string_view> screen;
  };
  const Row rows[] = {
      {"cursor on row 11", {3, 9}, std::nullopt, {"v07-", "v08-", "v09-", "v10-", "v11-"}},
      {"cursor on row 2", {0, 9}, std::nullopt, {"v00-", "v01-", "v02-", "v03-", "v04-"}},
      {"a row end shows on its own row", {1, 8}, std::nullopt, {"v00-", "v01-", "v02-", "v03-", "v04-"}},
      {"one past it", {1, 9}, std::nullopt, {"v01-", "v02-", "v03-", "v04-", "v05-"}},
      {"the given row", {3, 9}, 2u, {"v02-", "v03-", "v04-", "v05-", "v06-"}},
      {"a given row below the cursor", {0, 0}, 9u, {"v09-", "v10-", "v11-", "    ", "    "}},
      {"a given row past the end", {0, 0}, 12u, {"    ", "    ", "    ", "    ", "    "}},
  };
  for (const Row& row : rows) {
    Buffer buffer(Rect{0, 0, 4, 5});
    wrapped(lines, row.cursor).render(buffer.area(), buffer, row.top_row);
    EXPECT_TRUE(assert_buffer_eq(buffer, with_lines(row.screen))) << row.name;
  }
}

TEST(TextAreaScreen, WithoutSoftWrap) {
  TextArea area({"a long line that is cut", "中文字", "x", "y", "z"});
  area.move_cursor(CursorMove::Jump(4, 0));
  Buffer buffer(Rect{0, 0, 5, 3});
  area.render(buffer.area(), buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"x    ", "y    ", "z    "})));
  area.render(buffer.area(), buffer, 0);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"a lon", "中文 ", "x    "})));
}

TEST(TextAreaScreen, ASelectedWideCharacterCutAtTheEdgeEndsTheRow) {
  TextArea area({"ab中c"});
  area.move_cursor(CursorMove::Jump(0, 2));
  area.start_selection();
  area.move_cursor(CursorMove::Jump(0, 3));
  Buffer buffer(Rect{0, 0, 3, 1});
  area.render(buffer.area(), buffer, 0);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"ab "})));
}

TEST(TextAreaScreen, PastedEscapesAreKeptButNotDrawn) {
  TextArea area;
  area.insert_str("\x1b[2Jok");
  EXPECT_EQ(area.lines(), Lines{"\x1b[2Jok"});
  area.set_soft_wrap(true);
  Buffer buffer(Rect{0, 0, 6, 1});
  area.render(buffer.area(), buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"[2Jok "})));
}

TEST(TextAreaScreen, AMebibyteLineShowsItsLastRows) {
  std::string line;
  for (int i = 0; line.size() < (1u << 20); ++i) line += std::to_string(i % 10);
  TextArea area = wrapped({line});
  area.move_cursor(CursorMove::End);
  Buffer buffer(Rect{0, 0, 100, 3});
  area.render(buffer.area(), buffer);
  const std::size_t rows = (line.size() + 99) / 100;
  const std::size_t last = (rows - 1) * 100;
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({line.substr(last - 200, 100), line.substr(last - 100, 100),
                                                    line.substr(last) + std::string(100 - (line.size() - last), ' ')})));
}

TEST(TextAreaScreen, ZeroSizedAreas) {
  TextArea area = wrapped({"abc"});
  Buffer buffer = with_lines({"..."});
  area.render(Rect{0, 0, 0, 1}, buffer);
  area.render(Rect{0, 0, 3, 0}, buffer);
  EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({"..."})));
}

struct WrappedMoveRow {
  const char* name;
  Lines lines;
  TextPosition from;
  CursorMove move;
  TextPosition to;
};

TEST(TextArea, MovesAlongDrawnRows) {
  // At width 4 "abcdefghij" is "abcd", "efgh", "ij".
  const Lines text{"abcdefghij", "xy"};
  const WrappedMoveRow rows[] = {
      {"down a row of the same line", text, {0, 1}, CursorMove::Down, {0, 5}},
      {"down onto the next line", text, {0, 9}, CursorMove::Down, {1, 1}},
      {"down to a shorter row", text, {0, 7}, CursorMove::Down, {0, 10}},
      {"a row end shows on its row", text, {0, 4}, CursorMove::Down, {0, 8}},
      {"the start of a later row is not a target", text, {0, 0}, CursorMove::Down, {0, 5}},
      {"up a row", text, {0, 6}, CursorMove::Up, {0, 2}},
      {"up onto the last row of the line above", text, {1, 2}, CursorMove::Up, {0, 10}},
      {"up on the first row", text, {0, 3}, CursorMove::Up, {0, 3}},
      {"down on the last row", text, {1, 0}, CursorMove::Down, {1, 0}},
      {"wide characters keep the column", {"a中b中cd"}, {0, 5}, CursorMove::Up, {0, 2}},
      {"other moves as usual", text, {0, 3}, CursorMove::WordForward, {1, 0}},
  };
  for (const WrappedMoveRow& row : rows) {
    TextArea area = wrapped(row.lines, row.from);
    area.move_cursor_wrapped(row.move, 4);
    EXPECT_EQ(area.cursor(), row.to) << row.name;
  }
  TextArea unwrapped(text);
  unwrapped.move_cursor_wrapped(CursorMove::Down, 4);
  EXPECT_EQ(unwrapped.cursor(), (TextPosition{1, 0})) << "without soft wrap rows are lines";
}

}  // namespace
}  // namespace ow::tui

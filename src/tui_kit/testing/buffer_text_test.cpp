#include "tui_kit/testing/buffer_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "tui_kit/testing/test_backend.hpp"

namespace ow::tui::testing {
namespace {

TEST(ToSnapshot, RowsThenTheStyleRunsUnderThem) {
  Buffer buffer = with_lines({"a中\"b", "\\x"});
  buffer.set_style({1, 0, 3, 1}, {.fg = NamedColor::Red, .bg = Color::rgb(1, 2, 3), .add_modifier = Modifier::kBold});
  buffer.at(0, 1).underline_color = Color::indexed(5);
  buffer.at(1, 1).skip = true;
  buffer.at(4, 1).set_symbol("\x1b");
  EXPECT_EQ(to_snapshot(buffer),
            "area 0,0 5x2\n"
            "\"a中\\\"b\"\n"
            "  1..4 fg=Red bg=Rgb(1, 2, 3) mod=BOLD\n"
            "\"\\\\x  \\x1b\"\n"
            "  0..1 ul=Indexed(5)\n"
            "  1..2 skip\n");
}

TEST(ToSnapshot, SomethingLeftUnderAWideGlyphIsShown) {
  Buffer buffer = with_lines({"中 "});
  buffer.at(1, 0).set_symbol("x");
  EXPECT_EQ(to_snapshot(buffer), "area 0,0 3x1\n\"中x \"\n");
}

TEST(AssertBufferEq, NamesTheCellsThatDiffer) {
  const Buffer expected = with_lines({"abc"});
  Buffer actual = expected;
  actual.at(1, 0).fg = NamedColor::Green;
  const ::testing::AssertionResult result = assert_buffer_eq(actual, expected);
  ASSERT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("1, 0: \"b\" / \"b\" fg=Green"), std::string::npos) << result.message();
  EXPECT_TRUE(assert_buffer_eq(expected, with_lines({"abc"})));
  EXPECT_FALSE(assert_buffer_eq(with_lines({"ab"}), expected));
}

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tui_kit_snap_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("UPDATE_SNAPSHOTS");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(SnapshotFile, MissingFailsAndIsNotWritten) {
  unsetenv("UPDATE_SNAPSHOTS");
  const auto file = dir_ / "missing.snap";
  const ::testing::AssertionResult result = matches_snapshot(with_lines({"x"}), file);
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("UPDATE_SNAPSHOTS=1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SnapshotFile, UpdateWritesThenTheSameScreenMatchesAndAnotherFails) {
  const auto file = dir_ / "sub" / "screen.snap";
  setenv("UPDATE_SNAPSHOTS", "1", 1);
  EXPECT_TRUE(matches_snapshot(with_lines({"ab"}), file));
  unsetenv("UPDATE_SNAPSHOTS");
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "area 0,0 2x1");
  EXPECT_TRUE(matches_snapshot(with_lines({"ab"}), file));
  EXPECT_FALSE(matches_snapshot(with_lines({"ac"}), file));
  // Any other value than 1 does not rewrite.
  setenv("UPDATE_SNAPSHOTS", "yes", 1);
  EXPECT_FALSE(matches_snapshot(with_lines({"ac"}), file));
}

TEST(TestBackend, DrawsADiffLikeATerminal) {
  TestBackend backend(4, 2);
  const Buffer blank(Rect{0, 0, 4, 2});
  Buffer next = blank;
  next.set_string(0, 0, "ab", {.fg = NamedColor::Red});
  next.set_string(1, 1, "中", {});
  ASSERT_TRUE(backend.draw(blank.diff(next)));
  EXPECT_TRUE(assert_buffer_eq(backend.buffer(), next));

  // A wide glyph drawn over text takes the cell it covers; updates off the screen are ignored.
  Cell wide;
  wide.set_symbol("日");
  Cell stray;
  stray.set_symbol("z");
  const CellUpdate updates[] = {{0, 0, &wide}, {9, 9, &stray}};
  ASSERT_TRUE(backend.draw(updates));
  Buffer expected = with_lines({"日  ", " 中 "});
  EXPECT_TRUE(assert_buffer_eq(backend.buffer(), expected));
}

TEST(TestBackend, CursorClearAndSize) {
  TestBackend backend(3, 2);
  EXPECT_TRUE(backend.cursor_visible());
  ASSERT_TRUE(backend.hide_cursor());
  EXPECT_FALSE(backend.cursor_visible());
  ASSERT_TRUE(backend.set_cursor_position({2, 1}));
  EXPECT_EQ(backend.get_cursor_position().value(), (Position{2, 1}));
  ASSERT_TRUE(backend.show_cursor());
  EXPECT_TRUE(backend.cursor_visible());
  EXPECT_EQ(backend.size().value(), (Size{3, 2}));
  Cell c;
  c.set_symbol("q");
  const CellUpdate update{1, 1, &c};
  ASSERT_TRUE(backend.draw({&update, 1}));
  ASSERT_TRUE(backend.clear());
  EXPECT_TRUE(assert_buffer_eq(backend.buffer(), Buffer(Rect{0, 0, 3, 2})));
  backend.resize(5, 1);
  EXPECT_EQ(backend.size().value(), (Size{5, 1}));
  EXPECT_TRUE(backend.flush());
}

}  // namespace
}  // namespace ow::tui::testing

#include "cli/tui/popup_chrome/popup_chrome.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cli/tui/popup_chrome/scroll.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_text/theme_testing.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using tui_text::test_support::theme;
using tui_text::test_support::token;
using tui_theme::ThemeToken;

std::string column(const tk::Buffer& b, std::uint16_t x) {
  std::string out;
  for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y) out += std::string(b.at(x, y).symbol.view()) + "|";
  return out;
}

std::string line_text(const tk::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.content;
  return out;
}

TEST(PopupChrome, PercentOf) {
  struct Row {
    std::uint16_t total, percent, minimum, expected;
  };
  const Row rows[] = {
      {200, 94, 120, 188}, {100, 94, 120, 100}, {0, 94, 120, 0},   {60, 94, 40, 56},
      {24, 75, 25, 24},    {65535, 100, 0, 65535}, {65535, 101, 0, 65535},  // product past 6,553,600: the total
      {10, 50, 0, 5},      {10, 0, 3, 3},
  };
  for (const auto& r : rows)
    EXPECT_EQ(percent_of(r.total, r.percent, r.minimum), r.expected) << r.total << " " << r.percent << " " << r.minimum;
}

TEST(PopupChrome, CenteredRectOfThePresets) {
  struct Row {
    tk::Rect area;
    WindowSizePreset preset;
    tk::Rect expected;
  };
  const Row rows[] = {
      {{0, 0, 200, 60}, kLargeWindowPreset, {6, 2, 188, 56}},
      {{0, 0, 200, 60}, kSmallWindowPreset, {25, 7, 150, 45}},
      {{0, 0, 90, 24}, kSmallWindowPreset, {5, 0, 80, 24}},
      {{0, 0, 100, 30}, kLargeWindowPreset, {0, 0, 100, 30}},  // the minimum is larger than the area
      {{3, 4, 0, 30}, kLargeWindowPreset, {3, 4, 0, 0}},
      {{3, 4, 30, 0}, kLargeWindowPreset, {3, 4, 0, 0}},
      {{10, 5, 200, 60}, WindowSizePreset{50, 50, 0, 0, 5}, {60, 20, 100, 25}},
      {{0, 0, 10, 2}, WindowSizePreset{100, 100, 0, 0, 9}, {0, 0, 10, 1}},  // trimming keeps one row
  };
  for (const auto& r : rows) {
    const tk::Rect got = centered_rect(r.area, r.preset);
    EXPECT_EQ(got, r.expected) << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

TEST(PopupChrome, KeyHintSpans) {
  tk::Line line;
  render_key_hint(KeyHint{{"Up", "Down"}, "Move", false}, theme(), line);
  EXPECT_EQ(line_text(line), "[Up]/[Down] Move");
  ASSERT_EQ(line.spans.size(), 5u);
  EXPECT_EQ(line.spans[0].style, token(ThemeToken::accent));
  EXPECT_EQ(line.spans[1].style, token(ThemeToken::muted));
  EXPECT_EQ(line.spans[3].style, tk::Style{});
  EXPECT_EQ(line.spans[4].style, token(ThemeToken::muted));

  tk::Line raw;
  render_key_hint(KeyHint{{"Esc"}, "close", true}, theme(), raw);
  EXPECT_EQ(line_text(raw), "Esc close");
}

TEST(PopupChrome, KeyHintLineRotatesWhenTheHintsDoNotFit) {
  const std::vector<KeyHint> hints{{{"Esc"}, "Close", false}, {{"Enter"}, "Open", false}};
  // "[Esc] Close  [Enter] Open" is 25 columns.
  EXPECT_EQ(line_text(key_hint_line(hints, 29, 0, theme())), "[Esc] Close  [Enter] Open");
  EXPECT_EQ(line_text(key_hint_line(hints, 28, 0, theme())), "[Esc] Close");
  EXPECT_EQ(line_text(key_hint_line(hints, 28, 3, theme())), "[Enter] Open");
  EXPECT_EQ(line_text(key_hint_line({}, 10, 0, theme())), "");
}

TEST(PopupChrome, WindowBlockAndClearRect) {
  tk::Buffer buffer(tk::Rect{0, 0, 8, 3});
  buffer.set_string(0, 1, "xxxxxxxx", token(ThemeToken::error));
  clear_rect(buffer, tk::Rect{2, 1, 20, 5}, token(ThemeToken::floating_window_background));  // clipped to the buffer
  EXPECT_EQ(buffer.at(1, 1).symbol.view(), "x");
  EXPECT_EQ(buffer.at(2, 1).symbol.view(), " ");
  EXPECT_EQ(buffer.at(7, 1).bg, token(ThemeToken::floating_window_background).bg.value_or(tk::Color{}));

  tk::Buffer framed(tk::Rect{0, 0, 10, 3});
  titled_block_with_footer("Log", theme(), tk::Line{{{"end", {}}}, {}, {}}).render(framed.area(), framed);
  std::string top, bottom;
  for (std::uint16_t x = 0; x < 10; ++x) {
    top += framed.at(x, 0).symbol.view();
    bottom += framed.at(x, 2).symbol.view();
  }
  EXPECT_EQ(top, "┌Log─────┐");
  EXPECT_EQ(bottom, "└end─────┘");
  EXPECT_EQ(framed.at(0, 1).symbol.view(), "│");
}

TEST(Scrollbar, ThumbHeight) {
  struct Row {
    std::size_t viewport, content, expected;
  };
  const Row rows[] = {{10, 100, 1}, {10, 20, 5}, {10, 0, 1}, {10, 10, 10}, {10, 5, 10}, {3, 10, 1}, {4, 10, 1}, {5, 10, 2}};
  for (const auto& r : rows) EXPECT_EQ(scrollbar_thumb_height(r.viewport, r.content), r.expected) << r.viewport << "/" << r.content;
}

TEST(Scrollbar, ThumbPositions) {
  struct Row {
    tk::Rect rect;
    std::size_t content, offset, viewport;
    std::string last_column;  // of a 4-wide buffer of the rect's height
  };
  const Row rows[] = {
      {{0, 0, 4, 10}, 100, 90, 10, "│|│|│|│|│|│|│|│|│|█|"},
      {{0, 0, 4, 10}, 100, 0, 10, "█|│|│|│|│|│|│|│|│|│|"},
      {{0, 0, 4, 10}, 100, 5000, 10, "│|│|│|│|│|│|│|│|│|█|"},  // an offset past the end stays at the bottom
      {{0, 0, 4, 4}, 8, 2, 4, "│|█|█|│|"},
      {{0, 0, 4, 4}, 20, 0, 10, "█|│|│|│|"},     // the viewport is limited to the rectangle's rows
      {{0, 0, 4, 4}, 10, 0, 10, " | | | |"},     // a viewport holding the content draws nothing
      {{0, 0, 4, 4}, 10, 0, 0, " | | | |"},
  };
  for (const auto& r : rows) {
    tk::Buffer buffer(tk::Rect{0, 0, 4, r.rect.height});
    render_scrollbar(r.rect, r.content, r.offset, r.viewport, buffer, theme());
    EXPECT_EQ(column(buffer, 3), r.last_column) << r.content << " " << r.offset << " " << r.viewport;
  }
  tk::Buffer buffer(tk::Rect{0, 0, 4, 10});
  render_scrollbar({0, 0, 4, 10}, 100, 90, 10, buffer, theme());
  EXPECT_EQ(buffer.at(3, 9).fg, token(ThemeToken::accent).fg.value());
  EXPECT_EQ(buffer.at(3, 0).fg, token(ThemeToken::border).fg.value());
}

TEST(Scrollbar, BlockScrollbarSitsInsideTheBorder) {
  tk::Buffer buffer(tk::Rect{0, 0, 5, 6});
  render_block_scrollbar({0, 0, 5, 6}, 40, 0, 4, buffer, theme());
  EXPECT_EQ(column(buffer, 3), " |█|│|│|│| |");
  EXPECT_EQ(column(buffer, 4), " | | | | | |");
  tk::Buffer narrow(tk::Rect{0, 0, 2, 6});
  render_block_scrollbar({0, 0, 2, 6}, 40, 0, 4, narrow, theme());
  EXPECT_EQ(column(narrow, 1), " | | | | | |");
}

TEST(Scrollbar, OffsetForSelection) {
  struct Row {
    std::optional<std::size_t> selected;
    std::uint16_t height, expected;
  };
  const Row rows[] = {
      {9, 7, 5}, {4, 7, 0}, {5, 7, 1}, {std::nullopt, 7, 0}, {3, 2, 3}, {3, 0, 3}, {70000, 2, 0}, {70000, 10, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(scroll_offset_for_selection(r.selected, r.height), r.expected);
}

}  // namespace
}  // namespace ow::cli::tui

#include "cli/tui/layout/help_overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/tui/layout/floating_windows.hpp"
#include "cli/tui/state/app_state.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;

const std::filesystem::path kHelpSnapshots = std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/layout/testdata";

std::string help_row(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Help {
  AppState state;
  config::TuiKeyboardConfig keyboard;
  tk::Buffer buffer;

  Help() { state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor); }
  const tk::Buffer& draw(std::uint16_t width, std::uint16_t height) {
    buffer = tk::Buffer(tk::Rect{0, 0, width, height});
    render_help_overlay(buffer.area(), buffer, state, state.theme, keyboard);
    return buffer;
  }
  bool shows(std::string_view text) const { return tk::testing::to_snapshot(buffer).find(text) != std::string::npos; }
};

TEST(HelpOverlay, ListWindowEndsOnASelectionBelowTheFirstPage) {
  struct Row {
    std::size_t count, rows, selected, offset;
  };
  const Row rows[] = {
      {12, 5, 9, 5}, {12, 5, 2, 0}, {12, 5, 4, 0}, {12, 5, 5, 1}, {12, 5, 11, 7}, {3, 5, 2, 0}, {5, 5, 4, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(help_list_offset(r.count, r.rows, r.selected), r.offset)
        << r.count << " commands, " << r.rows << " rows, selection " << r.selected;
  }
}

TEST(HelpOverlay, ScopeCommandsFollowTheCatalog) {
  const auto global = help_scope_commands(0);
  ASSERT_EQ(global.size(), 7u);
  EXPECT_EQ(global.front()->id, "open-help");
  EXPECT_EQ(global.back()->id, "conversation-scroll-bottom");
  // Listed under each of its scopes.
  const auto feedback = help_scope_commands(15);
  EXPECT_EQ(feedback.front()->id, "paste-image");
  EXPECT_TRUE(help_scope_commands(17).empty());
}

// The full form at the help window's size in a 120 × 40 frame, then the selection paged below
// the list's first page in a window too low for the whole list.
TEST(HelpOverlay, FullFormGolden) {
  Help h;
  h.draw(90, 30);
  EXPECT_TRUE(tk::testing::matches_snapshot(h.buffer, kHelpSnapshots / "help_overlay_global.snap"));

  h.state.help.scope = 1;  // Prompt
  h.state.help.selected = 12;
  h.draw(90, 20);
  EXPECT_TRUE(tk::testing::matches_snapshot(h.buffer, kHelpSnapshots / "help_overlay_prompt_paged.snap"));
  EXPECT_TRUE(h.shows("Send the currently running shell tool to the background.")) << "the description of row 12";

  // Five rows of a longer list with the selection on the tenth command: the fifth to the tenth.
  h.state.help.scope = 8;  // Interrogative
  h.state.help.selected = 9;
  h.draw(90, 13);
  EXPECT_TRUE(tk::testing::matches_snapshot(h.buffer, kHelpSnapshots / "help_overlay_five_rows.snap"));
}

TEST(HelpOverlay, CompactFormBelow32ColumnsOr6Rows) {
  struct Row {
    std::uint16_t content_width, content_height;
    bool compact;
  };
  const Row rows[] = {{31, 20, true}, {32, 6, false}, {40, 5, true}, {32, 20, false}};
  for (const Row& r : rows) {
    Help h;
    h.draw(static_cast<std::uint16_t>(r.content_width + 2), static_cast<std::uint16_t>(r.content_height + 2));
    SCOPED_TRACE(std::to_string(r.content_width) + "x" + std::to_string(r.content_height));
    EXPECT_EQ(h.shows("\u250cScopes"), !r.compact) << "the scope list's block";
    EXPECT_EQ(help_row(h.buffer, 1).starts_with("\u2502Global  Ctrl+/, F1  Open help"), r.compact) << help_row(h.buffer, 1);
  }
  Help h;
  h.draw(33, 22);
  EXPECT_TRUE(tk::testing::matches_snapshot(h.buffer, kHelpSnapshots / "help_overlay_compact.snap"));
}

TEST(HelpOverlay, TheSelectionIsClampedToTheScopeAndStored) {
  struct Row {
    std::uint8_t scope;
    std::uint64_t selected, stored;
  };
  const Row rows[] = {{3, 9, 3}, {0, 2, 2}, {17, 4, 0}};
  for (const Row& r : rows) {
    Help h;
    h.state.help.scope = r.scope;
    h.state.help.selected = r.selected;
    h.draw(90, 30);
    EXPECT_EQ(h.state.help.selected, r.stored) << int{r.scope};
  }
  Help empty;
  empty.state.help.scope = 17;
  empty.draw(90, 30);
  EXPECT_TRUE(empty.shows("No commands in this scope."));
}

TEST(HelpOverlay, KeyLabelsComeFromTheKeyboardAndAreNeverCut) {
  Help h;
  h.keyboard.commands["open-help"] = config::TuiCommandKeyBinding{{"ctrl+alt+shift+pagedown", "F2"}};
  h.draw(90, 30);
  // A chord longer than its column keeps two blanks before its label.
  EXPECT_TRUE(h.shows("> Ctrl+Shift+Alt+PageDown, F2  Open help")) << tk::testing::to_snapshot(h.buffer);
}

// The host clears the window and the production drawer draws help there: the window of a
// 200 × 60 frame is 150 × 45 at (25, 7).
TEST(HelpOverlay, DrawnInTheSmallWindowOfTheFrame) {
  const tk::Rect window = floating_window_rect(tk::Rect{0, 0, 200, 60}, FloatingWindow::HelpOverlay);
  EXPECT_EQ(window, (tk::Rect{25, 7, 150, 45}));
  Help h;
  h.buffer = tk::Buffer(tk::Rect{0, 0, 200, 60});
  render_help_overlay(window, h.buffer, h.state, h.state.theme, h.keyboard);
  EXPECT_EQ(help_row(h.buffer, 7).substr(0, 25), std::string(25, ' '));
  EXPECT_TRUE(help_row(h.buffer, 7).find("Help") != std::string::npos);
}

}  // namespace
}  // namespace ow::cli::tui

#include "cli/tui/history_search_popup/history_search_render.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::history_search_popup {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCode;
using tk::KeyCodeKind;
using tk::KeyModifiers;
using tk::Rect;
using tui_theme::ThemeToken;

const std::filesystem::path kSnapshots =
    std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/history_search_popup/testdata";

const tui_theme::Theme& theme() {
  static const tui_theme::Theme t =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return t;
}

std::vector<HistoryCandidate> numbered(int n) {
  std::vector<HistoryCandidate> out;
  for (int i = 0; i < n; ++i) out.push_back({"prompt " + std::to_string(i), std::nullopt});
  return out;
}

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Drawn {
  tk::Buffer buffer;
  std::optional<tk::Position> cursor;
};

// The popup laid out at the bottom of a `width` × `height` conversation, drawn the way a frame
// reaches the terminal: through the diff onto a test backend.
Drawn draw(HistorySearchPopup& popup, std::uint16_t width, std::uint16_t height) {
  tk::Buffer buffer(Rect{0, 0, width, height});
  const Rect area = history_search_popup_area(buffer.area(), popup);
  const auto cursor = render_history_search_popup(popup, area, buffer, theme());
  tk::testing::TestBackend backend(width, height);
  EXPECT_TRUE(backend.draw(tk::Buffer(buffer.area()).diff(buffer)));
  return {backend.buffer(), cursor};
}

void type_query(HistorySearchPopup& popup, std::string_view text) {
  for (char c : text) popup.handle_input(history_search_input_for_key(KeyCode::character(static_cast<unsigned char>(c)), 0));
}

TEST(HistorySearchPopupArea, SitsAtTheBottomFullWidthWithOneRowPerMatchUpToFive) {
  const struct {
    const char* what;
    Rect area;
    int matches;
    Rect expected;
  } rows[] = {
      {"a zero area", Rect{3, 4, 0, 10}, 3, Rect{3, 4, 0, 10}},
      {"a zero-height area", Rect{3, 4, 10, 0}, 3, Rect{3, 4, 10, 0}},
      {"one row", Rect{2, 5, 30, 1}, 3, Rect{2, 5, 30, 1}},
      {"no matches still get a row", Rect{0, 0, 30, 20}, 0, Rect{0, 18, 30, 2}},
      {"three matches", Rect{0, 0, 30, 20}, 3, Rect{0, 16, 30, 4}},
      {"at most five", Rect{0, 0, 30, 20}, 12, Rect{0, 14, 30, 6}},
      {"cut to the area", Rect{1, 10, 30, 3}, 12, Rect{1, 10, 30, 3}},
  };
  for (const auto& row : rows) {
    const HistorySearchPopup popup(numbered(row.matches));
    EXPECT_EQ(history_search_popup_area(row.area, popup), row.expected) << row.what;
  }
}

TEST(HistorySearchPopupRender, OpenShowsThePlaceholderAndTheNewestMarked) {
  HistorySearchPopup popup({{"explain the build", std::nullopt}, {"ls -la", HistoryShellMode::visible},
                            {"write the tests", std::nullopt}});
  const Drawn d = draw(popup, 40, 6);
  EXPECT_EQ(row_text(d.buffer, 2), "History search: type to filter");
  EXPECT_EQ(row_text(d.buffer, 3), "> explain the build");
  EXPECT_EQ(row_text(d.buffer, 5), "  write the tests");
  EXPECT_EQ(d.cursor, (tk::Position{16, 2}));
  EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, kSnapshots / "history_search_open.snap"));
}

TEST(HistorySearchPopupRender, TwelveMatchesWithTheSelectionAtSevenShowThreeToSeven) {
  HistorySearchPopup popup(numbered(12));
  for (int i = 0; i < 7; ++i) popup.handle_input(HistorySearchInput{HistorySearchInput::Down{}});
  ASSERT_EQ(popup.selected(), 7u);
  const Drawn d = draw(popup, 30, 8);
  EXPECT_EQ(row_text(d.buffer, 3), "  prompt 3");
  EXPECT_EQ(row_text(d.buffer, 7), "> prompt 7");
  EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, kSnapshots / "history_search_scrolled.snap"));

  // Below index 4 the list starts at the first match.
  popup.handle_input(HistorySearchInput{HistorySearchInput::Up{}});
  popup.handle_input(HistorySearchInput{HistorySearchInput::Up{}});
  popup.handle_input(HistorySearchInput{HistorySearchInput::Up{}});
  popup.handle_input(HistorySearchInput{HistorySearchInput::Up{}});
  EXPECT_EQ(row_text(draw(popup, 30, 8).buffer, 3), "  prompt 0");
}

TEST(HistorySearchPopupRender, ACutAreaStillShowsTheSelection) {
  HistorySearchPopup popup(numbered(12));
  for (int i = 0; i < 7; ++i) popup.handle_input(HistorySearchInput{HistorySearchInput::Down{}});
  tk::Buffer buffer(Rect{0, 0, 30, 3});
  render_history_search_popup(popup, history_search_popup_area(buffer.area(), popup), buffer, theme());
  EXPECT_EQ(row_text(buffer, 1), "  prompt 6");
  EXPECT_EQ(row_text(buffer, 2), "> prompt 7");
}

TEST(HistorySearchPopupRender, TypingFiltersAndMarksTheBestMatchAndShiftEnterEdits) {
  HistorySearchPopup popup({{"deploy to production", std::nullopt}, {"run the linter", std::nullopt},
                            {"deploy staging", std::nullopt}});
  popup.handle_input(HistorySearchInput{HistorySearchInput::Down{}});
  type_query(popup, "stag");
  EXPECT_EQ(popup.handle_input(history_search_input_for_key(KeyCode(KeyCodeKind::Enter), KeyModifiers::kShift)),
            HistorySearchOutcome{HistorySearchOutcome::Unchanged{}});
  const Drawn d = draw(popup, 40, 6);
  EXPECT_EQ(row_text(d.buffer, 4), "History search: stag");
  EXPECT_EQ(row_text(d.buffer, 5), "> deploy staging");
  EXPECT_EQ(d.cursor, (tk::Position{20, 4}));
  EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, kSnapshots / "history_search_filtered.snap"));
}

TEST(HistorySearchPopupRender, NoMatchesAndTheOneRowForm) {
  HistorySearchPopup popup({{"first prompt", std::nullopt}, {"second\nline\x1b[31m red", std::nullopt}});
  type_query(popup, "qq");
  Drawn d = draw(popup, 30, 4);
  EXPECT_EQ(row_text(d.buffer, 2), "History search: qq");
  EXPECT_EQ(row_text(d.buffer, 3), "No matches");
  EXPECT_EQ(d.buffer.at(0, 3).fg, theme().to_style(ThemeToken::muted).fg);
  EXPECT_EQ(row_text(draw(popup, 30, 1).buffer, 0), "No history");

  HistorySearchPopup one({{"first prompt", std::nullopt}, {"second\nline\x1b[31m red", std::nullopt}});
  one.handle_input(HistorySearchInput{HistorySearchInput::Down{}});
  d = draw(one, 40, 1);
  // Controls never reach the terminal; the line break becomes a blank.
  EXPECT_EQ(row_text(d.buffer, 0).find('\x1b'), std::string::npos);
  EXPECT_EQ(row_text(d.buffer, 0).substr(0, 19), "History:   second l");
  EXPECT_EQ(d.cursor, (tk::Position{9, 0}));
  type_query(one, "li");
  EXPECT_TRUE(tk::testing::matches_snapshot(draw(one, 40, 1).buffer, kSnapshots / "history_search_one_row.snap"));
}

TEST(QueryEditorRender, ALongQueryScrollsToKeepTheCursorInView) {
  QueryEditor editor{"type to filter"};
  for (char c : std::string(30, 'a') + "bcdefg") {
    editor.handle_key(tk::KeyEvent{KeyCode::character(static_cast<unsigned char>(c)), 0});
  }
  tk::Buffer buffer(Rect{0, 0, 10, 1});
  auto cursor = render_query_editor(editor, buffer.area(), buffer, theme());
  EXPECT_EQ(row_text(buffer, 0), "abcdefg");
  EXPECT_EQ(cursor, (tk::Position{7, 0}));
  for (int i = 0; i < 6; ++i) editor.handle_key(tk::KeyEvent{KeyCode(KeyCodeKind::Left), 0});
  cursor = render_query_editor(editor, buffer.area(), buffer, theme());
  EXPECT_EQ(cursor, (tk::Position{3, 0})) << "three characters stay visible left of the cursor";
  EXPECT_EQ(row_text(buffer, 0), "aaabcdefg");
}

}  // namespace
}  // namespace ow::cli::tui::history_search_popup

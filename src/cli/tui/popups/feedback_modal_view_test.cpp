#include "cli/tui/popups/feedback_modal_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace feedback_view_test {
namespace {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

const tk::Rect kWindow{0, 0, 110, 27};

struct View {
  AppState state;
  config::TuiKeyboardConfig keyboard;
  tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  tk::Buffer buffer{kWindow};

  View() {
    state.floating_window = FloatingWindow::Feedback;
    state.feedback_modal.emplace();
  }
  FeedbackModalState& form() { return *state.feedback_modal; }
  void row(std::string name, std::uint64_t bytes, bool selected) {
    FeedbackArtifactRow r;
    r.name = std::move(name);
    r.label = "TUI log";
    r.path = "/logs/" + r.name;
    r.byte_length = bytes;
    r.selected = selected;
    form().rows.push_back(std::move(r));
    form().catalog_requests.emplace_back();
  }
  void shot(std::size_t bytes) {
    core::PromptImagePart part;
    part.data.data.assign(bytes, 1);
    form().screenshots.push_back(std::move(part));
  }
  void draw() {
    buffer = tk::Buffer(kWindow);
    render_feedback_modal(kWindow, buffer, state, theme, keyboard);
  }
  std::string line(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < buffer.area().width; ++x) out += buffer.at(x, y).symbol.view();
    return out;
  }
  std::optional<std::uint16_t> find(std::string_view text) const {
    for (std::uint16_t y = 0; y < buffer.area().height; ++y)
      if (line(y).find(text) != std::string::npos) return y;
    return std::nullopt;
  }
  tk::Color fg_at(std::string_view text) const {
    const auto y = find(text);
    const std::size_t x = line(*y).find(text);
    // Columns equal bytes here: everything left of the text on the footer row is ASCII.
    return buffer.at(static_cast<std::uint16_t>(x), *y).fg;
  }
};

TEST(FeedbackModalView, FullFormWithScreenshotsAndAScrolledList) {
  View v;
  v.form().apply_with_limit("The picker froze after the second paste.");
  for (int i = 0; i < 6; ++i) v.row(fmt::format("{}-tui.log", i), 100 * (i + 1), i % 2 == 0);
  v.form().diagnostics_cursor = 0;
  v.shot(1536);
  v.shot(10240);
  v.draw();
  EXPECT_TRUE(v.find("2/3 [1] screenshot 1.5 KiB [2] screenshot 10.0 KiB")) << tk::testing::to_snapshot(v.buffer);
  // Seven rows of pane are five of list: six one-line rows need the scrollbar column.
  EXPECT_EQ(v.form().diagnostics_viewport_height, 5u);
  EXPECT_EQ(v.form().diagnostics_total_lines, 6u);
  ASSERT_TRUE(v.form().areas.scrollbar_track);
  EXPECT_EQ(v.form().areas.scrollbar_track->height, 5u);
  EXPECT_EQ(v.form().row_regions.size(), 5u);
  EXPECT_TRUE(tk::testing::matches_snapshot(v.buffer, OW_SOURCE_DIR "/src/cli/tui/popups/testdata/feedback_modal_full.snap"));

  // The cursor on the last row scrolls so that its line is the bottom one; back on the first,
  // its line is the top one again.
  v.form().diagnostics_cursor = 5;
  v.draw();
  EXPECT_EQ(v.form().diagnostics_scroll, 1u);
  EXPECT_TRUE(v.find("> [ ] 5-tui.log"));
  v.form().diagnostics_cursor = 0;
  v.draw();
  EXPECT_EQ(v.form().diagnostics_scroll, 0u);
}

TEST(FeedbackModalView, EmptyFormAndDiscardDialog) {
  View v;
  v.draw();
  EXPECT_TRUE(v.find("No TUI log is configured"));
  EXPECT_TRUE(v.find("Press Ctrl+Alt+V to add a screenshot; Ctrl+Alt+X clears all."));
  EXPECT_TRUE(v.find("0 bytes selected"));
  EXPECT_EQ(v.form().areas.scrollbar_track, std::nullopt);
  v.form().apply_with_limit("draft");
  v.form().discard_confirmation = 1;
  v.draw();
  EXPECT_TRUE(v.find("Discard feedback?"));
  EXPECT_TRUE(v.find("Your unsent feedback will be lost."));
  EXPECT_TRUE(v.find("Keep editing"));
  EXPECT_EQ(feedback_cursor_position(v.state), std::nullopt);
}

TEST(FeedbackModalView, SendButtonAndStatusLine) {
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const tk::Color selected = *theme.to_style(ThemeToken::selected).fg;
  struct Row {
    const char* what;
    std::string text;
    FeedbackFocus focus;
    FeedbackSubmitStatus status;
    std::optional<std::string> correlation;
    const char* button;
    bool in_selected_role;
    const char* status_text;
  } rows[] = {
      {"empty on the button", "", FeedbackFocus::Send, {}, std::nullopt, "[Send off]", true, "0 bytes selected"},
      {"text on the button", "hi", FeedbackFocus::Send, {}, std::nullopt, "[Send (Enter)]", true, "0 bytes selected"},
      {"text in the editor", "hi", FeedbackFocus::Message, {}, std::nullopt, "[Send]", false, "0 bytes selected"},
      {"sending", "hi", FeedbackFocus::Send, {FeedbackSubmitStatus::Kind::Sending, "", ""}, "c-1", "[Send off]", false,
       "Sending feedback..."},
      {"not sent without an id", "hi", FeedbackFocus::Message, {FeedbackSubmitStatus::Kind::NotSent, "", "boom"},
       std::nullopt, "[Send]", false,
       "Not sent. boom. Press Refresh (Ctrl+R) to reload diagnostics, then edit and try again. Reference id none."},
  };
  for (const Row& r : rows) {
    View v;
    v.form().apply_with_limit(r.text);
    v.form().focus = r.focus;
    v.form().status = r.status;
    v.form().correlation_id = r.correlation;
    v.draw();
    ASSERT_TRUE(v.find(r.button)) << r.what << "\n" << tk::testing::to_snapshot(v.buffer);
    EXPECT_EQ(v.fg_at(r.button) == selected, r.in_selected_role) << r.what;
    // The long status text is cut at the button: compare its start.
    EXPECT_TRUE(v.find(std::string(r.status_text).substr(0, 60))) << r.what << "\n" << tk::testing::to_snapshot(v.buffer);
  }
}

TEST(FeedbackModalView, CursorFollowsTheMessage) {
  View v;
  v.form().apply_with_limit("ab\ncd");
  v.draw();
  const auto pos = feedback_cursor_position(v.state);
  ASSERT_TRUE(pos);
  ASSERT_TRUE(v.form().areas.message);
  EXPECT_EQ(pos->x, v.form().areas.message->x + 2);
  EXPECT_EQ(pos->y, v.form().areas.message->y + 1);
  v.form().focus = FeedbackFocus::Diagnostics;
  EXPECT_EQ(feedback_cursor_position(v.state), std::nullopt);
}

}  // namespace
}  // namespace feedback_view_test
}  // namespace ow::cli::tui

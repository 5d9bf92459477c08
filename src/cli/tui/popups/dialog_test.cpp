#include "cli/tui/popups/dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyModifiers;
using ::ow::tui::Rect;
using ::testing::HasSubstr;

KeyEvent key(KeyCode code, std::uint8_t modifiers = KeyModifiers::kNone) { return KeyEvent{code, modifiers}; }
KeyEvent ch(char32_t c) { return key(KeyCode::character(c)); }

DialogState short_dialog(std::string body) {
  DialogState d;
  d.title = "T";
  d.body.push_back(::ow::tui::Line{{::ow::tui::Span{std::move(body), {}}}, {}, {}});
  d.choices = {{"Yes", "Do it.", false}, {"No", "Leave it.", false}};
  return d;
}

TEST(Dialog, WidthFollowsTheAreaBetweenItsBounds) {
  struct Row {
    std::uint16_t area_width;
    std::string body;
    std::uint16_t width;
  };
  const Row rows[] = {
      {80, "short", 60},
      {200, std::string(150, 'x'), 72},
      {50, "short", 48},
  };
  for (const Row& row : rows) {
    const Rect r = dialog_area(short_dialog(row.body), Rect{0, 0, row.area_width, 40});
    EXPECT_EQ(r.width, row.width) << row.area_width;
    EXPECT_EQ(r.x, (row.area_width - row.width) / 2) << row.area_width;
  }
}

TEST(Dialog, AnAreaUnderThreeCellsDrawsNothing) {
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  for (const Rect area : {Rect{0, 0, 2, 30}, Rect{0, 0, 80, 2}}) {
    ::ow::tui::Buffer buffer(area);
    const ::ow::tui::Buffer before = buffer;
    const Rect drawn = render_dialog(short_dialog("x"), area, buffer, theme, tui_theme::ThemeToken::border);
    EXPECT_EQ(drawn.width * drawn.height, 0);
    EXPECT_TRUE(::ow::tui::testing::assert_buffer_eq(buffer, before));
  }
}

TEST(Dialog, CentredAreaClampsToTheWindow) {
  EXPECT_EQ(centered_dialog_area(Rect{0, 0, 100, 30}, 10, 5, 60, 72), (Rect{20, 10, 60, 9}));
  EXPECT_EQ(centered_dialog_area(Rect{0, 0, 100, 6}, 10, 5, 60, 72), (Rect{20, 1, 60, 4}));
  EXPECT_EQ(popup_inner_area(Rect{0, 0, 10, 10}), (Rect{2, 2, 6, 6}));
}

TEST(QuitConfirmation, KeysMoveChooseAndCancel) {
  struct Row {
    std::uint64_t selected;
    KeyEvent key;
    std::uint8_t outcome;
    std::uint64_t selected_after;
  };
  const Row rows[] = {
      {2, key(KeyCodeKind::Down), 4, 2},                     // already on the last choice
      {2, key(KeyCodeKind::Up), 3, 1},                       // moved, redraw
      {0, key(KeyCodeKind::Up), 4, 0},
      {2, ch(U'1'), 0, 2},                                   // quits at once
      {2, ch(U'2'), 1, 2},
      {0, key(KeyCodeKind::Esc), 2, 0},                      // cancel is the last choice
      {1, key(KeyCodeKind::Enter), 1, 1},
      {0, key(KeyCodeKind::Enter, KeyModifiers::kShift), 4, 0},
      {0, ch(U'4'), 4, 0},
      {0, ch(U'q'), 4, 0},
  };
  for (const Row& row : rows) {
    std::uint64_t selected = row.selected;
    EXPECT_EQ(quit_confirmation::handle_key(selected, row.key), row.outcome) << row.selected;
    EXPECT_EQ(selected, row.selected_after);
  }
}

TEST(TwoChoiceDialog, DigitsBeyondTheChoicesDoNothing) {
  std::uint64_t selected = 0;
  EXPECT_EQ(confirm_two_choice_key(selected, ch(U'3')), 3);
  EXPECT_EQ(confirm_two_choice_key(selected, ch(U'2')), 1);
  EXPECT_EQ(confirm_two_choice_key(selected, key(KeyCodeKind::Esc)), 1);
  EXPECT_EQ(confirm_two_choice_key(selected, key(KeyCodeKind::Down)), 2);
  EXPECT_EQ(confirm_two_choice_key(selected, key(KeyCodeKind::Down)), 3);
}

TEST(ErrorDialog, EnterOneAndEscClose) {
  EXPECT_TRUE(error_dialog::handle_key(key(KeyCodeKind::Enter)));
  EXPECT_TRUE(error_dialog::handle_key(ch(U'1')));
  EXPECT_TRUE(error_dialog::handle_key(key(KeyCodeKind::Esc)));
  EXPECT_FALSE(error_dialog::handle_key(ch(U'2')));
  EXPECT_FALSE(error_dialog::handle_key(key(KeyCodeKind::Up)));
}

TEST(DialogOverlays, DrawTheQuitConfirmationAndTheErrorDialog) {
  AppState state = new_demo(rt::Instant{});
  ::ow::tui::Buffer buffer(Rect{0, 0, 100, 30});
  ::ow::tui::Frame frame(buffer.area(), buffer);
  draw_dialog_overlays(state, frame, buffer.area());
  EXPECT_THAT(::ow::tui::testing::to_snapshot(buffer), ::testing::Not(HasSubstr("Confirm quit")));

  state.floating_window = FloatingWindow::QuitConfirmation;
  state.quit_confirmation_choice = 2;
  draw_dialog_overlays(state, frame, buffer.area());
  const std::string quit = ::ow::tui::testing::to_snapshot(buffer);
  EXPECT_THAT(quit, HasSubstr(" Confirm quit "));
  EXPECT_THAT(quit, HasSubstr("Quit this Ostrawind session? The daemon session will be terminated."));
  EXPECT_THAT(quit, HasSubstr("  1. Quit - Terminate the daemon session now."));
  EXPECT_THAT(quit, HasSubstr("> 3. Cancel - Return to the session."));

  ::ow::tui::Buffer error_buffer(Rect{0, 0, 100, 30});
  ::ow::tui::Frame error_frame(error_buffer.area(), error_buffer);
  state.floating_window = FloatingWindow::ErrorDialog;
  state.error_dialog = ErrorDialogState::make("Permission response failed", "the daemon \x1b[31mrefused", {});
  draw_dialog_overlays(state, error_frame, error_buffer.area());
  const std::string error = ::ow::tui::testing::to_snapshot(error_buffer);
  EXPECT_THAT(error, HasSubstr(" Permission response failed "));
  EXPECT_THAT(error, HasSubstr("> 1. Dismiss - Close this error."));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("\\x1b")));

  // As the screen's window drawer: the dialog's rectangle, none for a window without its state.
  ::ow::tui::Buffer window_buffer(Rect{0, 0, 100, 30});
  const auto drawn = draw_dialog_window(FloatingWindow::ErrorDialog, window_buffer.area(), window_buffer, state, state.theme);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->width, 60);
  state.error_dialog.reset();
  EXPECT_FALSE(draw_dialog_window(FloatingWindow::ErrorDialog, window_buffer.area(), window_buffer, state, state.theme));
  EXPECT_FALSE(draw_dialog_window(FloatingWindow::TodoViewer, window_buffer.area(), window_buffer, state, state.theme));
}

}  // namespace
}  // namespace ow::cli::tui

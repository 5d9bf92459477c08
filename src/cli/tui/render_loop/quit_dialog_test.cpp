// The quit confirmation as the render loop drives it: the second Ctrl-C opens it when asking
// is on, its keys choose, and "don't ask again" writes the preference file in the data root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;

struct Dialog {
  testing::Link link{testing::dead_url()};
  config::TuiConfig config;
  StateRefreshRuntime refresh;
  rt::Instant now{std::chrono::seconds(1000)};

  TerminalOutcome apply(TerminalAction action) {
    TerminalContext c{link.state, config, link.tasks(), refresh, now};
    return handle_terminal_event(c, std::move(action));
  }
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    while (auto event = decoder.next()) apply(handle_event(link.state, config, *event, now));
  }
  TerminalOutcome key(KeyEvent k) { return apply(TerminalAction{TerminalAction::FloatingWindowKey{k, FloatingWindow::QuitConfirmation}}); }
};

KeyEvent plain(KeyCode code) { return KeyEvent{code, ::ow::tui::KeyModifiers::kNone}; }

class QuitDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("ow-quit-dialog-" + std::to_string(::getpid()));
    fs::remove_all(data_);
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTRAWIND_DATA_PATH");
    fs::remove_all(data_);
  }
  fs::path data_;
};

TEST_F(QuitDialog, TheSecondCtrlCOpensItOnCancelAndOneQuits) {
  Dialog d;
  d.type("\x03");
  EXPECT_EQ(d.link.state.status_flash->text, "Press Ctrl+C again to quit.");
  d.type("\x03");
  EXPECT_EQ(d.link.state.floating_window, FloatingWindow::QuitConfirmation);
  EXPECT_EQ(d.link.state.quit_confirmation_choice, 2u);
  EXPECT_FALSE(d.link.state.pending_exit);

  // Down on the last choice changes nothing; Up moves; "1" quits without asking for a frame.
  EXPECT_FALSE(d.key(plain(KeyCodeKind::Down)).redraw);
  EXPECT_TRUE(d.key(plain(KeyCodeKind::Up)).redraw);
  EXPECT_EQ(d.link.state.quit_confirmation_choice, 1u);
  EXPECT_FALSE(d.key(plain(KeyCode::character(U'1'))).redraw);
  EXPECT_EQ(d.link.state.pending_exit, ExitRequest::terminate);
  EXPECT_EQ(d.link.state.floating_window, FloatingWindow::None);
  EXPECT_FALSE(d.link.state.quit_confirmation_choice);
  EXPECT_FALSE(fs::exists(data_ / "tui_state.json"));
}

TEST_F(QuitDialog, CancelAndEscLeaveEverythingAsItWas) {
  Dialog d;
  d.type("\x03\x03");
  ASSERT_EQ(d.link.state.floating_window, FloatingWindow::QuitConfirmation);
  EXPECT_TRUE(d.key(plain(KeyCodeKind::Esc)).redraw);
  EXPECT_EQ(d.link.state.floating_window, FloatingWindow::None);
  EXPECT_FALSE(d.link.state.pending_exit);
  EXPECT_TRUE(d.link.state.confirm_quit);
}

TEST_F(QuitDialog, DontAskAgainWritesThePreferenceAndQuits) {
  Dialog d;
  d.type("\x03\x03");
  d.key(plain(KeyCode::character(U'2')));
  EXPECT_EQ(d.link.state.pending_exit, ExitRequest::terminate);
  EXPECT_FALSE(d.link.state.confirm_quit);
  std::ifstream in(data_ / "tui_state.json");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n  \"confirm_quit\": false\n}\n");
}

TEST_F(QuitDialog, AnUnwritablePreferenceStillQuits) {
  fs::create_directories(data_.parent_path());
  std::ofstream(data_) << "a file where the data root should be";
  Dialog d;
  d.type("\x03\x03");
  d.key(plain(KeyCode::character(U'2')));
  EXPECT_EQ(d.link.state.pending_exit, ExitRequest::terminate);
  EXPECT_FALSE(d.link.state.confirm_quit);
}

TEST_F(QuitDialog, WithoutAskingTheSecondCtrlCQuits) {
  Dialog d;
  d.link.state.confirm_quit = false;
  d.type("\x03");
  const TerminalAction second =
      handle_event(d.link.state, d.config, ::ow::tui::Event{::ow::tui::KeyEvent{KeyCode::character(U'c'),
                                                                                ::ow::tui::KeyModifiers::kCtrl}},
                   d.now);
  EXPECT_TRUE(second.is<TerminalAction::Quit>()) << second.name();
}

}  // namespace
}  // namespace ow::cli::tui

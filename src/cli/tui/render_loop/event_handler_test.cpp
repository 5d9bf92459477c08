// Terminal events as the terminal sends them (real bytes through the decoder) against the
// interface state; the actions are applied by the real consumer where a double press needs it.
#include "cli/tui/render_loop/event_handler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui {
namespace {

using testing::Link;

std::vector<::ow::tui::Event> decode(std::string_view bytes) {
  ::ow::tui::InputDecoder decoder;
  decoder.feed(bytes, false);
  std::vector<::ow::tui::Event> out;
  while (auto e = decoder.next()) out.push_back(std::move(*e));
  return out;
}
::ow::tui::Event one(std::string_view bytes) {
  auto events = decode(bytes);
  EXPECT_EQ(events.size(), 1u) << "bytes gave " << events.size() << " events";
  return events.empty() ? ::ow::tui::Event{::ow::tui::FocusLost{}} : events.front();
}

core::PromptId some_prompt() { return core::PromptId::parse("0190a5a4-0000-7000-8000-000000000001").value(); }

struct Harness {
  Link link{testing::dead_url()};
  config::TuiConfig config;
  rt::ManualClock clock;
  StateRefreshRuntime refresh;

  TerminalAction decide(std::string_view bytes) { return handle_event(link.state, config, one(bytes), clock.now()); }
  // Decides, then lets the consumer apply it.
  TerminalAction press(std::string_view bytes) {
    TerminalAction action = decide(bytes);
    TerminalContext c{link.state, config, link.tasks(), refresh, clock.now()};
    handle_terminal_event(c, action);
    return action;
  }
};

TEST(EventHandler, QuitWindowOnTheClock) {
  for (bool confirm : {false, true}) {
    Harness h;
    h.link.state.confirm_quit = confirm;
    EXPECT_EQ(h.press("\x03"), (TerminalAction{TerminalAction::QuitChordFlash{"Ctrl+C", false}}));
    ASSERT_TRUE(h.link.state.status_flash);
    EXPECT_EQ(h.link.state.status_flash->text, "Press Ctrl+C again to quit.");
    h.clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(h.decide("\x03"), confirm ? TerminalAction{TerminalAction::OpenQuitConfirmation{2}}
                                        : TerminalAction{TerminalAction::Quit{}});
    h.clock.advance(std::chrono::seconds(2));  // 5 s after the first press
    EXPECT_TRUE(h.decide("\x03").is<TerminalAction::QuitChordFlash>());
  }
}

TEST(EventHandler, ConfiguredQuitChordShownAsWritten) {
  Harness h;
  h.config.keyboard.commands["end-session"] = config::TuiCommandKeyBinding{{"ctrl+q"}};
  EXPECT_TRUE(h.decide("\x03").is<TerminalAction::TextInput>()) << "Ctrl+C is no longer the quit chord";
  h.press("\x11");
  EXPECT_EQ(h.link.state.status_flash->text, "Press ctrl+q again to quit.");
  h.config.keyboard.commands["end-session"] = config::TuiCommandKeyBinding{{}};
  h.link.state.end_session_confirm_deadline.reset();
  EXPECT_FALSE(h.decide("\x11").is<TerminalAction::QuitChordFlash>()) << "an empty list disables the command";
}

TEST(EventHandler, DetachSecondPressOnlyThroughItsOwnFlash) {
  Harness h;
  EXPECT_EQ(h.press("\x04"), (TerminalAction{TerminalAction::DetachConfirmationFlash{"Ctrl+D"}}));
  EXPECT_EQ(h.link.state.status_flash->text, "press Ctrl+D again to detach this TUI");
  EXPECT_TRUE(h.decide("\x04").is<TerminalAction::Detach>());
  // Another flash replaces it: the next Ctrl+D asks again.
  h.link.state.status_flash = Flash::lasting("Removed 2 pasted images", FlashLevel::info, h.clock.now());
  EXPECT_TRUE(h.decide("\x04").is<TerminalAction::DetachConfirmationFlash>());
  h.press("\x04");
  h.clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(h.decide("\x04").is<TerminalAction::DetachConfirmationFlash>()) << "the flash expired";
}

TEST(EventHandler, HeldKeys) {
  Harness h;
  // Kitty repeat events: CSI code ; 1:2 u.
  EXPECT_TRUE(h.decide("\x1b[13;1:2u").is<TerminalAction::Ignore>()) << "held Enter submits once";
  EXPECT_TRUE(h.decide("\x1b[27;1:2u").is<TerminalAction::Ignore>()) << "held Esc";
  EXPECT_TRUE(h.decide("\x1b[99;5:3u").is<TerminalAction::Ignore>()) << "a release";
  EXPECT_TRUE(h.decide("\x1b[99;5:2u").is<TerminalAction::Ignore>()) << "held Ctrl+C while idle";

  h.link.state.current_prompt_id = some_prompt();
  // A repeat with no press seen during a turn cancels it; the press then finds the cancel pending.
  EXPECT_TRUE(h.decide("\x1b[99;5:2u").is<TerminalAction::CancelTurn>());
  EXPECT_EQ(h.decide("\x03"), (TerminalAction{TerminalAction::QuitChordFlash{"Ctrl+C", true}}));
  h.link.state.cancel_pending = true;
  EXPECT_TRUE(h.decide("\x1b[99;5:2u").is<TerminalAction::Ignore>()) << "holding never quits";
}

TEST(EventHandler, TheEditorKeyReachesTheEditorOverAnInterrogative) {
  for (const core::InterrogativeType type : {core::InterrogativeType::permission, core::InterrogativeType::clarification}) {
    Harness h;
    h.link.state.show_or_queue_interrogative(PendingInterrogative{testing::question(testing::kQ1), type, "Well?"});
    ASSERT_TRUE(h.link.state.interrogative_takeover.has_value());
    EXPECT_TRUE(h.decide("\x07").is<TerminalAction::OpenEditor>());
  }
}

TEST(EventHandler, LayersAndPromptKeys) {
  struct Row {
    const char* what;
    FloatingWindow window = FloatingWindow::None;
    bool busy = false;
    std::string prompt;
    std::string bytes;
    std::string_view expected;
  };
  const std::vector<Row> rows{
      {"quit confirmation takes Ctrl+C", FloatingWindow::QuitConfirmation, false, "", "\x03", "FloatingWindowKey"},
      {"help open: Ctrl+C still arms", FloatingWindow::HelpOverlay, false, "", "\x03", "QuitChordFlash"},
      {"help open: other keys to help", FloatingWindow::HelpOverlay, false, "", "a", "FloatingWindowKey"},
      {"jobs viewer takes plain Esc", FloatingWindow::JobsViewer, false, "", "\x1b", "FloatingWindowKey"},
      {"Shift+PageUp scrolls", FloatingWindow::None, false, "", "\x1b[5;2~", "ScrollConversationUp"},
      {"/quit idle", FloatingWindow::None, false, "/quit", "\r", "Quit"},
      {"/exit idle", FloatingWindow::None, false, "/exit", "\r", "Quit"},
      {"/quit during a turn", FloatingWindow::None, true, "/quit", "\r", "SubmitPrompt"},
      {"/detach during a turn", FloatingWindow::None, true, "/detach", "\r", "Detach"},
      {"/QUIT in any case", FloatingWindow::None, false, "  /QUIT  ", "\r", "Quit"},
      {"/quit with an argument is refused later", FloatingWindow::None, false, "/quit now", "\r", "SubmitPrompt"},
      {"/detach with a second line is a prompt", FloatingWindow::None, false, "/detach\nmore", "\r", "SubmitPrompt"},
      {"/Detach", FloatingWindow::None, false, "/Detach", "\r", "Detach"},
      {"Enter submits", FloatingWindow::None, false, "hi", "\r", "SubmitPrompt"},
      {"Shift+Enter is a newline", FloatingWindow::None, false, "hi", "\x1b[13;2u", "TextInput"},
      {"/ into an empty prompt", FloatingWindow::None, false, "", "/", "InsertPromptPrefix"},
      {"/ after text", FloatingWindow::None, false, "a", "/", "TextInput"},
      {"! into an empty prompt", FloatingWindow::None, false, "", "!", "EnterCommandMode"},
      {"! after text", FloatingWindow::None, false, "a", "!", "TextInput"},
      {"Esc during a turn", FloatingWindow::None, true, "", "\x1b", "CancelTurn"},
      {"Esc idle", FloatingWindow::None, false, "", "\x1b", "RewindEscFlash"},
      {"Ctrl+B during a turn", FloatingWindow::None, true, "", "\x02", "SendToBackground"},
      {"Ctrl+Shift+C copies the selection", FloatingWindow::None, false, "", "\x1b[99;6u", "CopySelection"},
      {"F1 opens help", FloatingWindow::None, false, "", "\x1bOP", "OpenHelp"},
      {"Ctrl+G opens the editor", FloatingWindow::None, false, "", "\x07", "OpenEditor"},
      {"Up in an empty idle prompt", FloatingWindow::None, false, "", "\x1b[A", "TextInput"},
      {"paste", FloatingWindow::None, false, "", "\x1b[200~x\x1b[201~", "Paste"},
      {"focus", FloatingWindow::None, false, "", "\x1b[I", "Ignore"},
  };
  for (const Row& row : rows) {
    Harness h;
    h.link.state.floating_window = row.window;
    if (row.busy) h.link.state.current_prompt_id = some_prompt();
    h.link.state.prompt_input.replace_with(row.prompt);
    EXPECT_EQ(h.decide(row.bytes).name(), row.expected) << row.what;
  }
}

TEST(EventHandler, MouseGates) {
  Harness h;
  EXPECT_TRUE(h.decide("\x1b[<4;10;5M").is<TerminalAction::ShiftMouse>()) << "Shift held";
  EXPECT_EQ(h.decide("\x1b[<0;10;5M"), (TerminalAction{TerminalAction::MouseAction{{MouseKind::LeftPress, 9, 4}}}));
  EXPECT_TRUE(h.decide("\x1b[<2;10;5M").is<TerminalAction::Ignore>()) << "right button";
  EXPECT_TRUE(h.decide("\x1b[<35;10;5M").is<TerminalAction::Ignore>()) << "a move without a button";
  h.config.mouse.enabled = false;
  EXPECT_TRUE(h.decide("\x1b[<0;10;5M").is<TerminalAction::Ignore>()) << "mouse off";
  EXPECT_TRUE(h.decide("\x1b[<4;10;5M").is<TerminalAction::ShiftMouse>());
}

TEST(EventHandler, InterrogativeTakeoverAnswersItsCancel) {
  Harness h;
  h.link.state.interrogative_takeover.emplace(core::InterrogativeId{}, PromptInput{});
  EXPECT_TRUE(h.decide("\x1b").is<TerminalAction::InterrogativeCancel>());
  EXPECT_TRUE(h.decide("\x03").is<TerminalAction::QuitChordFlash>()) << "session chords come first";
  EXPECT_FALSE(h.decide("\x03").get_if<TerminalAction::QuitChordFlash>()->cancel_turn);
}

// Random events over random states: one action, no throw, and the prompt never changes.
TEST(EventHandler, RandomEventsNeverChangeTheState) {
  std::mt19937 rng(1234);
  const std::vector<std::string> pieces{"a", "\r", "\x1b", "\x03", "\x04", "/", "!", "\x1b[A", "\x1b[B", "\x1b[13;2u",
                                        "\x1b[99;5:2u", "\x1b[<0;3;3M", "\x1b[<4;3;3M", "\x1b[200~p\x1b[201~", "\x1bOP",
                                        "\x1b[5;2~", "\x1b[Z", "\x1b[27;1:2u", "\x19", "\x1b[121;6u", "@", "\x7f"};
  Harness h;
  for (int i = 0; i < 3000; ++i) {
    AppState& s = h.link.state;
    s.floating_window = static_cast<FloatingWindow>(rng() % 12);
    s.current_prompt_id = rng() % 2 ? std::optional(some_prompt()) : std::nullopt;
    s.cancel_pending = rng() % 2;
    s.command_mode = static_cast<CommandMode>(rng() % 3);
    s.navigation_active = rng() % 4 == 0;
    s.running_compactions = rng() % 5 == 0;
    s.prompt_input.replace_with(rng() % 2 ? "" : "some text");
    if (rng() % 3 == 0) s.end_session_confirm_deadline = h.clock.now() + std::chrono::seconds(rng() % 8);
    h.config.mouse.enabled = rng() % 2;
    const std::string before = s.debug_dump();
    for (const auto& event : decode(pieces[rng() % pieces.size()])) {
      TerminalAction action;
      EXPECT_NO_THROW(action = handle_event(s, h.config, event, h.clock.now()));
      EXPECT_FALSE(action.is<TerminalAction::AutoscrollDragSelection>());
    }
    ASSERT_EQ(s.debug_dump(), before) << "at step " << i;
    h.clock.advance(std::chrono::milliseconds(rng() % 3000));
  }
}

TEST(EventHandler, ChoiceIndexWithin) {
  EXPECT_EQ(choice_index_within(U'1', 3), 0u);
  EXPECT_EQ(choice_index_within(U'3', 3), 2u);
  EXPECT_EQ(choice_index_within(U'4', 3), std::nullopt);
  EXPECT_EQ(choice_index_within(U'0', 9), std::nullopt);
}

}  // namespace
}  // namespace ow::cli::tui

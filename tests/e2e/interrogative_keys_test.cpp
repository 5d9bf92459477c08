// Interrogatives answered from the keyboard against the real daemon with the scripted
// provider: the event stream feeds the interface state as the render loop does, the takeover
// is drawn into a buffer (so that its command has been on screen), keys go through the real
// decoder, key layer and action handler, and the answer reaches POST /interrogative/{id}/respond
// through the real transport.
#include <signal.h>

#include <gtest/gtest.h>

#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::e2e {
namespace {

using cli::tui::TuiEventSender;
using cli::tui::TuiExternalEvent;

rt::Task<void> forward(client::ProductionEventStream stream, TuiEventSender sender) {
  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    std::optional<TuiExternalEvent> event;
    if (*next) {
      event.emplace(TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(std::move(**next))});
    } else {
      event.emplace(TuiExternalEvent::EventStreamError{next->error()});
    }
    auto send = sender.send(std::move(*event));
    if (!co_await std::move(send)) co_return;
  }
}

// `touch` is a command the session seed asks about; every other turn ends with a text.
const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"run one\"}, count: 1, response: {tool_use: {calls: [{id: call-1, name: shell_exec, "
    "input: {command: touch denied.txt}}]}}}\n"
    "        - {matcher: {exact: \"run two\"}, count: 1, response: {tool_use: {calls: [{id: call-2, name: shell_exec, "
    "input: {command: touch denied.txt}}]}}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

class interrogative_keys : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    session_history::testing::spit(project() / ".ostrawind" / "config.yaml", kConfig);
    daemon_ = spawn_daemon();
    link_.emplace("http://127.0.0.1:" + std::to_string(daemon_.port), daemon_.token);
    auto stream = link_->runtime().block_on(link_->transport().open_event_stream_ready());
    ASSERT_TRUE(stream) << stream.error().display();
    link_->runtime().spawn(forward(std::move(*stream), link_->sender()), "test-forwarder");
  }
  void TearDown() override {
    link_.reset();
    ::kill(daemon_.pid, SIGTERM);
    reap(daemon_.pid);
  }

  cli::tui::AppState& state() { return link_->state; }

  // Handles events until `done` holds.
  void handle_until(const std::function<bool()>& done, std::string_view what) {
    std::vector<std::string> seen;
    for (int i = 0; i < 400 && !done(); ++i) {
      auto event = link_->next_event(std::chrono::seconds(60));
      ASSERT_TRUE(event) << what << ": no event within 60 s; seen: " << ::testing::PrintToString(seen)
                         << daemon_log(daemon_.pid);
      seen.emplace_back(event->name());
      ASSERT_NE(event->name(), "PromptFailed") << std::get<TuiExternalEvent::PromptFailed>(event->v).message;
      link_->handle(std::move(*event));
      link_->advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done()) << what << "; seen: " << ::testing::PrintToString(seen);
  }
  void prompt_until_question(const std::string& text) {
    state().prompt_busy = true;
    cli::tui::spawn_prompt_submission(link_->tasks(), text, {});
    handle_until([&] { return state().pending_interrogative.has_value(); }, "the question");
  }
  void settle() {
    handle_until(
        [&] {
          if (state().turn_timers.empty() || state().prompt_busy || state().pending_interrogative) return false;
          for (const auto& [id, timer] : state().turn_timers) {
            if (!timer.ended_at) return false;
          }
          return true;
        },
        "the turn's end");
  }
  // One frame of the takeover, applied back as the screen does; the screen's text.
  std::string draw(std::uint16_t width = 120, std::uint16_t height = 30) {
    ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, width, height});
    ::ow::tui::Frame frame(buffer.area(), buffer);
    const auto report = cli::tui::render_takeover(state(), config_.keyboard, frame, buffer.area());
    if (state().interrogative_takeover) state().interrogative_takeover->apply_draw_report(report);
    std::string text;
    for (std::uint16_t y = 0; y < height; ++y) {
      for (std::uint16_t x = 0; x < width; ++x) text += buffer.at(x, y).symbol.view();
      text += '\n';
    }
    return text;
  }
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    while (auto event = decoder.next()) {
      auto action = cli::tui::handle_event(state(), config_, *event, link_->clock.now);
      cli::tui::TerminalContext c{state(), config_, link_->tasks(), link_->refresh, link_->clock.now};
      cli::tui::handle_terminal_event(c, std::move(action));
    }
  }
  std::string history() const { return slurp(session_dir(daemon_.id) / "log.jsonl"); }

  Daemon daemon_;
  std::optional<cli::tui::testing::Link> link_;
  config::TuiConfig config_;
};

TEST_F(interrogative_keys, FiveDeniesAndTheTurnGoesOn) {
  ASSERT_NO_FATAL_FAILURE(prompt_until_question("run one"));
  const std::string screen = draw();
  EXPECT_NE(screen.find("Permission requested"), std::string::npos) << screen;
  EXPECT_NE(screen.find("touch denied.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("5. No"), std::string::npos) << screen;
  type("5");
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(fs::exists(project() / "denied.txt"));
  const std::string log = history();
  EXPECT_NE(log.find("denied by user"), std::string::npos) << log;
  EXPECT_NE(cli::tui::dump_cards(state()).find("Done."), std::string::npos) << cli::tui::dump_cards(state());
}

TEST_F(interrogative_keys, EscClosesAtOnceAndNothingRuns) {
  ASSERT_NO_FATAL_FAILURE(prompt_until_question("run one"));
  draw();
  type("\x1b");
  EXPECT_FALSE(state().interrogative_takeover) << "a cancel closes the takeover without waiting";
  handle_until([&] { return !state().prompt_busy; }, "the cancelled turn's end");
  EXPECT_FALSE(fs::exists(project() / "denied.txt"));
}

TEST_F(interrogative_keys, OneAllowsOnceAndTheCommandRuns) {
  ASSERT_NO_FATAL_FAILURE(prompt_until_question("run one"));
  draw();
  type("11");  // the second press finds nothing to answer
  EXPECT_FALSE(state().interrogative_takeover);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(fs::exists(project() / "denied.txt"));
  EXPECT_EQ(state().status_flash ? state().status_flash->text : "", "Response sent");
}

TEST_F(interrogative_keys, TwoAllowsForTheSessionAndIsNotAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(prompt_until_question("run one"));
  draw();
  type("2");
  EXPECT_TRUE(state().interrogative_takeover) << "a kept answer waits for the daemon's withdrawal";
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(state().interrogative_takeover);
  ASSERT_TRUE(fs::exists(project() / "denied.txt"));
  fs::remove(project() / "denied.txt");
  state().prompt_busy = true;
  cli::tui::spawn_prompt_submission(link_->tasks(), "run two", {});
  handle_until([&] { return fs::exists(project() / "denied.txt") || state().pending_interrogative.has_value(); },
               "the second command");
  EXPECT_FALSE(state().pending_interrogative) << "asked again after a session approval";
}

TEST_F(interrogative_keys, SmallAreasRefuseTheAllowUntilTheCommandIsSeen) {
  ASSERT_NO_FATAL_FAILURE(prompt_until_question("run one"));
  const std::string tiny = draw(120, 3);
  EXPECT_NE(tiny.find("Enlarge the terminal to see the command."), std::string::npos) << tiny;
  type("1\r");
  EXPECT_TRUE(state().interrogative_takeover);
  const std::string small = draw(120, 5);
  EXPECT_NE(small.find("touch denied.txt"), std::string::npos) << small;
  type("1");
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(fs::exists(project() / "denied.txt"));
}

}  // namespace
}  // namespace ow::e2e

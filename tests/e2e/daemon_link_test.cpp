// The interface's daemon link against the real daemon with the scripted provider: a prompt
// submitted through the action task, the daemon's event stream fed into the external channel
// by a forwarder, and every event handled as the render loop will.
#include <signal.h>

#include <gtest/gtest.h>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/reducer/card_dump.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using cli::tui::TuiEventSender;
using cli::tui::TuiExternalEvent;

// Feeds the stream into the channel until it ends; the render loop's forwarder does the same.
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
  TuiExternalEvent closed(TuiExternalEvent::EventStreamClosed{});
  auto send = sender.send(std::move(closed));
  (void)co_await std::move(send);
}

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: hello}, response: {text_chunks: [Hello, \" there!\"]}}\n");

// The card lines of a dump that the turn made: the prompt, the answer and the timer.
std::string turn_lines(const std::string& dump) {
  std::string out;
  std::size_t at = 0;
  while (at < dump.size()) {
    const std::size_t nl = dump.find('\n', at);
    const std::string line = dump.substr(at, nl - at);
    if (line.starts_with("UserPrompt ") || line.starts_with("AssistantMessage ") || line.starts_with("timer ")) {
      out += line + "\n";
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

class daemon_link : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    session_history::testing::spit(project() / ".ostrawind" / "config.yaml", kConfig);
    daemon_ = spawn_daemon();
    link_.emplace("http://127.0.0.1:" + std::to_string(daemon_.port), daemon_.token);
  }
  void TearDown() override {
    link_.reset();
    ::kill(daemon_.pid, SIGTERM);
    reap(daemon_.pid);
  }

  // Opens the stream, submits "hello" and handles every event until the turn has settled.
  void run_hello_turn() {
    cli::tui::testing::Link& link = *link_;
    auto stream = link.runtime().block_on(link.transport().open_event_stream_ready());
    ASSERT_TRUE(stream) << stream.error().display();
    link.runtime().spawn(forward(std::move(*stream), link.sender()), "test-forwarder");
    link.state.prompt_busy = true;
    cli::tui::spawn_prompt_submission(link.tasks(), "hello", {});
    // The stream can finish the turn before the submission's acceptance comes back, and the
    // acceptance is what puts the prompt's card in: settled means both are in.
    const auto settled = [&] {
      if (link.state.turn_timers.empty() || link.state.prompt_busy) return false;
      if (turn_lines(cli::tui::dump_cards(link.state)).find("UserPrompt ") == std::string::npos) return false;
      for (const auto& [id, timer] : link.state.turn_timers) {
        if (!timer.ended_at) return false;
      }
      return true;
    };
    std::vector<std::string> seen;
    for (int i = 0; i < 400 && !settled(); ++i) {
      auto event = link.next_event(std::chrono::seconds(60));
      ASSERT_TRUE(event) << "no event within 60 s; seen: " << ::testing::PrintToString(seen);
      seen.emplace_back(event->name());
      ASSERT_NE(event->name(), "PromptFailed") << std::get<TuiExternalEvent::PromptFailed>(event->v).message;
      link.handle(std::move(*event));
      link.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(settled()) << ::testing::PrintToString(seen);
  }

  Daemon daemon_;
  std::optional<cli::tui::testing::Link> link_;
};

const std::string kHelloTurn =
    "UserPrompt P1 UserPrompt(\"hello\")\n"
    "AssistantMessage P1 text:\"Hello there!\"\n"
    "timer P1 completed\n";

TEST_F(daemon_link, APromptStreamsIntoItsCardsAndEndsItsTimer) {
  ASSERT_NO_FATAL_FAILURE(run_hello_turn());
  EXPECT_EQ(turn_lines(cli::tui::dump_cards(link_->state)), kHelloTurn) << cli::tui::dump_cards(link_->state);
  EXPECT_FALSE(link_->state.current_turn.has_value());
  EXPECT_TRUE(link_->state.prompt_input.is_empty());
}

TEST_F(daemon_link, AHistoryRefreshAfterTheTurnRebuildsTheSameCards) {
  ASSERT_NO_FATAL_FAILURE(run_hello_turn());
  cli::tui::testing::Link& link = *link_;
  const std::string live = cli::tui::dump_cards(link.state);
  cli::tui::maybe_spawn_history_refresh(link.tasks(), link.refresh);
  for (int i = 0; i < 400 && link.refresh.history_in_flight; ++i) {
    auto event = link.next_event(std::chrono::seconds(60));
    ASSERT_TRUE(event) << "no history within 60 s";
    if (const auto* history = std::get_if<TuiExternalEvent::HistoryRefreshed>(&event->v); history && !history->result) {
      if (history->result.error().find("not_implemented") != std::string::npos) {
        GTEST_SKIP() << "this daemon does not serve its history yet: " << history->result.error();
      }
      FAIL() << history->result.error();
    }
    link.handle(std::move(*event));
  }
  EXPECT_FALSE(link.refresh.history_in_flight);
  EXPECT_TRUE(link.state.history_revision.has_value());
  // The turn timer survives the rebuild: the rebuilt cards are the live ones.
  EXPECT_EQ(turn_lines(cli::tui::dump_cards(link.state)), turn_lines(live));
}

}  // namespace
}  // namespace ow::e2e

// The reconnect and refresh after the external editor, as the dispatcher applies its result:
// which forwarder keeps the event stream and when the snapshot is too old to apply.
#include <gtest/gtest.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/state/turn_timers.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui {
namespace {

using testing::daemon_event;
using testing::dead_url;
using testing::Link;

// A task that only waits, standing in for an event-stream forwarder.
rt::JoinHandle<void> stand_in_forwarder(Link& link) {
  return link.runtime().spawn(
      [](rt::Clock* clock) -> rt::Task<void> { co_await rt::sleep(*clock, std::chrono::hours(1)); }(&link.runtime().clock()),
      "stand-in forwarder");
}

TuiExternalEvent refresh_result(const Link& link, std::uint64_t refresh_id, std::uint64_t events_seen,
                                std::expected<rt::JoinHandle<void>, std::string> stream) {
  core::SessionStateSnapshot snapshot;
  snapshot.active_model = "model-after-the-editor";
  return TuiExternalEvent::EditorRefresh{std::make_unique<core::SessionStateSnapshot>(std::move(snapshot)),
                                         std::move(stream),
                                         refresh_id,
                                         events_seen,
                                         link.state.goal_revision,
                                         link.state.clear_generation,
                                         link.state.conversation_updates_seen.generation};
}

TEST(EditorRefresh, ASupersededRefreshGivesUpTheForwarderItBrought) {
  Link link(dead_url());
  link.refresh.editor_refresh_id = 2;
  auto slot = std::make_shared<ForwarderSlot>();
  link.refresh.event_stream_forwarder = slot;
  const std::string model_before = link.state.active_model;
  rt::JoinHandle<void> late = stand_in_forwarder(link);
  EXPECT_EQ(link.handle(refresh_result(link, 1, link.refresh.events_seen, late)), ExternalEventOutcome{});
  EXPECT_TRUE(testing::eventually([&] { return late.is_finished(); }));
  EXPECT_FALSE(slot->take().has_value());
  EXPECT_EQ(link.state.active_model, model_before);
}

TEST(EditorRefresh, ACountedEventInBetweenMakesTheSnapshotStale) {
  struct Row {
    const char* name;
    std::function<std::optional<TuiExternalEvent>()> between;
    bool applied;
  };
  const Row rows[] = {
      {"nothing", [] { return std::nullopt; }, true},
      {"an animation tick", [] { return TuiExternalEvent(TuiExternalEvent::AnimationTick{}); }, true},
      {"a heartbeat", [] { return daemon_event(R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:05Z"})"); }, true},
      {"a parsed catalog", [] { return TuiExternalEvent(TuiExternalEvent::CatalogParsed{}); }, true},
      {"another daemon event", [] { return daemon_event(R"({"type":"session_idle"})"); }, false},
      {"a failed prompt", [] { return TuiExternalEvent(TuiExternalEvent::PromptFailed{"no"}); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.refresh.editor_refresh_id = 7;
    const std::uint64_t started_at = link.refresh.events_seen;
    if (std::optional<TuiExternalEvent> event = row.between()) link.handle(std::move(*event));
    rt::JoinHandle<void> forwarder = stand_in_forwarder(link);
    link.handle(refresh_result(link, 7, started_at, forwarder));
    EXPECT_EQ(link.state.active_model == "model-after-the-editor", row.applied);
    // Stale or not, the current refresh's forwarder now reads the stream.
    ASSERT_TRUE(link.refresh.event_stream_forwarder);
    std::optional<rt::AbortHandle> held = link.refresh.event_stream_forwarder->take();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->id(), forwarder.id());
    EXPECT_FALSE(forwarder.is_finished());
    forwarder.abort();
  }
}

TEST(EditorRefresh, ATurnThatEndedWhileTheStreamWasStoppedEndsWithTheSnapshot) {
  Link link(dead_url());
  link.refresh.editor_refresh_id = 4;
  const core::PromptId prompt = testing::prompt(testing::kP1);
  link.state.current_prompt_id = prompt;
  link.state.prompt_busy = true;
  start_agent_turn_timer(link.state, prompt, link.clock.now);
  rt::JoinHandle<void> forwarder = stand_in_forwarder(link);
  link.handle(refresh_result(link, 4, link.refresh.events_seen, forwarder));
  EXPECT_FALSE(link.state.current_prompt_id.has_value());
  EXPECT_FALSE(link.state.prompt_busy);
  ASSERT_TRUE(link.state.turn_timers.contains(prompt));
  EXPECT_TRUE(link.state.turn_timers.at(prompt).ended_at.has_value());
  // The history, which holds what the stopped stream missed, is fetched again.
  EXPECT_TRUE(link.refresh.history_in_flight);
  forwarder.abort();
}

TEST(EditorRefresh, FailuresBecomeNotes) {
  Link link(dead_url());
  link.refresh.editor_refresh_id = 3;
  TuiExternalEvent failed = TuiExternalEvent::EditorRefresh{
      std::unexpected(std::string("state refresh skipped because SSE reconnect failed")),
      std::unexpected(std::string("SSE reconnect timed out after 5s")), 3, link.refresh.events_seen, 0, 0, 0};
  EXPECT_TRUE(link.handle(std::move(failed)).redraw);
  std::vector<std::string> notes;
  for (const auto& card : link.state.cards) {
    if (const auto* note = card.get_if<entry::SystemEvent>()) notes.push_back(note->text);
  }
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2], "SSE reconnect after editor failed: SSE reconnect timed out after 5s");
  EXPECT_EQ(notes.back(),
            "Failed to refresh session state after editor: state refresh skipped because SSE reconnect failed");
}

}  // namespace
}  // namespace ow::cli::tui

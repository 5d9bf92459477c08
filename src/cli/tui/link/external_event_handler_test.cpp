// The dispatcher and the refresh handlers on events built by hand: counting, the refresh
// latches, their staleness guards and the watchdog.
#include "cli/tui/link/external_event_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/log/log.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui::external_event_handler_test {
namespace {

using httpc::testing::FakeServer;
using testing::json_answer;
using testing::Link;
using testing::subst;

using testing::daemon_event;
using testing::dead_url;

const core::PromptId kPrompt = testing::prompt(testing::kP1);

TEST(Dispatch, CountsWhatCouldChangeASnapshot) {
  struct Row {
    const char* name;
    std::function<TuiExternalEvent()> make;
    bool counts;
  };
  const Row rows[] = {
      {"animation tick", [] { return TuiExternalEvent(TuiExternalEvent::AnimationTick{}); }, false},
      {"stream error", [] { return TuiExternalEvent(TuiExternalEvent::EventStreamError{"x"}); }, false},
      {"stream closed", [] { return TuiExternalEvent(TuiExternalEvent::EventStreamClosed{}); }, false},
      {"heartbeat", [] { return daemon_event(R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:05Z"})"); }, false},
      {"other daemon event", [] { return daemon_event(R"({"type":"session_idle"})"); }, true},
      {"unknown kind", [] { return daemon_event(R"({"type":"from_the_future","x":1})"); }, true},
      {"watchdog tick", [] { return TuiExternalEvent(TuiExternalEvent::BusyWatchdogTick{}); }, true},
      {"prompt failed", [] { return TuiExternalEvent(TuiExternalEvent::PromptFailed{"x"}); }, true},
      {"background failed", [] { return TuiExternalEvent(TuiExternalEvent::BackgroundFailed{"x"}); }, true},
      {"history written", [] { return TuiExternalEvent(TuiExternalEvent::PromptHistoryWritten{}); }, true},
      {"editor refresh",
       [] {
         return TuiExternalEvent(TuiExternalEvent::EditorRefresh{std::unexpected(std::string("x")),
                                                                 std::unexpected(std::string("x"))});
       },
       false},
      {"file listing",
       [] { return TuiExternalEvent(TuiExternalEvent::FileCatalogLoaded{0, std::nullopt, std::unexpected(std::string("x"))}); },
       false},
      {"parsed catalog", [] { return TuiExternalEvent(TuiExternalEvent::CatalogParsed{}); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.with_runtime = false;
    link.handle(row.make());
    EXPECT_EQ(link.refresh.events_seen, row.counts ? 1u : 0u);
  }
  // The count wraps.
  Link link(dead_url());
  link.with_runtime = false;
  link.refresh.events_seen = UINT64_MAX;
  link.handle(TuiExternalEvent::PromptHistoryWritten{});
  EXPECT_EQ(link.refresh.events_seen, 0u);
}

TEST(Dispatch, BackgroundFailedReplacesTheFlash) {
  Link link(dead_url());
  link.state.status_flash = Flash::lasting("older", FlashLevel::error, link.clock.now);
  EXPECT_TRUE(link.handle(TuiExternalEvent::BackgroundFailed{"No shell tool running to background"}).redraw);
  EXPECT_EQ(link.state.status_flash->text, "No shell tool running to background");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
  EXPECT_EQ(link.state.status_flash->expires_at, link.clock.now + std::chrono::seconds(4));
}

TEST(Dispatch, GoalClearedOnlyAsksForARedraw) {
  Link link(dead_url());
  link.state.current_goal = core::CurrentGoal{};
  const std::string before = link.state.debug_dump();
  EXPECT_TRUE(link.handle(TuiExternalEvent::GoalCleared{}).redraw);
  EXPECT_EQ(link.state.debug_dump(), before);
}

TEST(Dispatch, EditedTextGoesBackOnlyToAnInputStillOpen) {
  Link link(dead_url());
  apply_edited_text(link.state, {}, "edited prompt");
  EXPECT_EQ(link.state.prompt_input.text(), "edited prompt");
  link.state.show_or_queue_interrogative(
      PendingInterrogative{testing::question(testing::kQ1), core::InterrogativeType::clarification, "Why?"});
  ASSERT_TRUE(link.state.interrogative_takeover.has_value());
  apply_edited_text(link.state, {testing::question(testing::kQ2)}, "to a closed one");
  EXPECT_EQ(link.state.interrogative_takeover->answer().text(), "");
  apply_edited_text(link.state, {testing::question(testing::kQ1)}, "because");
  EXPECT_EQ(link.state.interrogative_takeover->answer().text(), "because");
}

// --- Refresh latches ----------------------------------------------------------------------------------

TEST(StateRefresh, RequestsDuringAFlightMergeIntoOneFollowUp) {
  using R = RefreshReason;
  struct Row {
    R first, second, merged;
  };
  const Row rows[] = {{R::user_request, R::busy_watchdog, R::user_request},
                      {R::busy_watchdog, R::busy_watchdog, R::busy_watchdog},
                      {R::busy_watchdog, R::background, R::background},
                      {R::background, R::shell_reset, R::shell_reset},
                      {R::shell_reset, R::user_request, R::shell_reset},
                      {R::background, R::user_request, R::user_request}};
  for (const Row& row : rows) {
    Link link(dead_url());
    link.refresh.state_refresh_in_flight = true;
    maybe_spawn_state_refresh(link.tasks(), link.refresh, link.slot, {}, row.first);
    maybe_spawn_state_refresh(link.tasks(), link.refresh, link.slot, {}, row.second);
    EXPECT_EQ(link.refresh.state_refresh_follow_up, row.merged)
        << static_cast<int>(row.first) << ", " << static_cast<int>(row.second);
    EXPECT_FALSE(link.slot.has_value());  // nothing started
  }
}

std::string history_body(std::uint64_t revision) {
  core::SessionHistorySnapshot snapshot;
  snapshot.session_id = core::SessionId::parse("0k3a9z-amber").value();
  snapshot.history_revision = revision;
  return rl::to_json(snapshot);
}

TEST(HistoryRefresh, RequestsDuringAFlightMakeOneFollowUpAndOnlyItIsApplied) {
  std::atomic<int> served{0};
  FakeServer server([&](const httpc::testing::Recorded&) { return json_answer(200, history_body(++served)); });
  Link link(server.url(""));
  for (int i = 0; i < 4; ++i) maybe_spawn_history_refresh(link.tasks(), link.refresh);
  EXPECT_EQ(link.refresh.history_generation, 1u);
  EXPECT_TRUE(link.refresh.history_follow_up);

  EXPECT_FALSE(link.handle_next("HistoryRefreshed").redraw);
  EXPECT_FALSE(link.state.history_revision.has_value());  // dropped unapplied
  EXPECT_EQ(link.refresh.history_generation, 2u);

  EXPECT_TRUE(link.handle_next("HistoryRefreshed").redraw);
  EXPECT_EQ(link.state.history_revision, 2u);
  EXPECT_FALSE(link.refresh.history_in_flight);
  EXPECT_EQ(server.requests().size(), 2u);

  // The same revision again is dropped without a redraw.
  served = 1;  // the next answer has revision 2 again
  maybe_spawn_history_refresh(link.tasks(), link.refresh);
  EXPECT_FALSE(link.handle_next("HistoryRefreshed").redraw);
}

TEST(HistoryRefresh, AResultOfAnInvalidatedFetchIsStale) {
  Link link(dead_url());
  link.refresh.history_generation = 4;
  link.refresh.history_in_flight = true;
  invalidate_history_refresh(link.refresh);
  EXPECT_FALSE(link.refresh.history_in_flight);
  EXPECT_EQ(history_refresh_completed(link.refresh, 4), HistoryCompletion::stale);
  EXPECT_EQ(history_refresh_completed(link.refresh, 5), HistoryCompletion::current);
}

TEST(HistoryRefresh, FailuresFlashOnlyWhenNotSuperseded) {
  Link link(dead_url());
  link.with_runtime = false;
  base::log::Capture log;
  link.refresh.history_generation = 1;
  link.refresh.history_in_flight = true;
  link.refresh.history_follow_up = true;
  EXPECT_FALSE(link.handle(TuiExternalEvent::HistoryRefreshed{1, std::unexpected(std::string("boom"))}).redraw);
  EXPECT_FALSE(link.state.status_flash.has_value());
  const auto debug = log.lines_with_message("superseded history refresh failed; follow-up is already scheduled");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], ::testing::HasSubstr("boom"));

  link.refresh.history_in_flight = true;
  EXPECT_TRUE(link.handle(TuiExternalEvent::HistoryRefreshed{1, std::unexpected(std::string("boom"))}).redraw);
  EXPECT_EQ(link.state.status_flash->text, "History refresh failed: boom");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
}

TuiExternalEvent refreshed(core::SessionStateSnapshot snapshot, RefreshGuards guards, RefreshReason reason) {
  return TuiExternalEvent::StateRefreshed{std::make_unique<RefreshedState>(RefreshedState{std::move(snapshot), {}}),
                                          guards, reason};
}

core::CurrentGoal goal(std::string summary) {
  core::CurrentGoal g;
  g.id = core::GoalId("goal-1");
  g.summary = std::move(summary);
  return g;
}

TEST(StateRefresh, PortionsThatWentStaleInFlightKeepTheLocalValue) {
  struct Row {
    const char* name;
    bool local_change_after_request;
  };
  for (const Row row : {Row{"goal changed locally after the request", true}, Row{"no local change", false}}) {
    SCOPED_TRACE(row.name);
    Link link(dead_url());
    link.with_runtime = false;
    link.state.current_goal = goal("old");
    const RefreshGuards guards = refresh_guards(link.state);
    if (row.local_change_after_request) {
      link.state.current_goal.reset();  // cleared here while the fetch ran
      ++link.state.goal_revision;
    }
    core::SessionStateSnapshot snapshot;
    snapshot.current_goal = goal("from the daemon");
    link.handle(refreshed(std::move(snapshot), guards, RefreshReason::background));
    if (row.local_change_after_request) {
      EXPECT_FALSE(link.state.current_goal.has_value());
    } else {
      ASSERT_TRUE(link.state.current_goal.has_value());
      EXPECT_EQ(link.state.current_goal->summary, "from the daemon");
    }
  }
}

TEST(StateRefresh, OnlyASnapshotRequestedAfterAContextClearEndsItsPendingFlag) {
  Link link(dead_url());
  link.with_runtime = false;
  const RefreshGuards before = refresh_guards(link.state);
  ++link.state.clear_generation;  // the local clear
  link.state.context_clear_pending = true;
  link.handle(refreshed({}, before, RefreshReason::background));
  EXPECT_TRUE(link.state.context_clear_pending);
  link.handle(refreshed({}, refresh_guards(link.state), RefreshReason::background));
  EXPECT_FALSE(link.state.context_clear_pending);
}

TEST(StateRefresh, ATitleChangedMeanwhileIsPutBack) {
  Link link(dead_url());
  link.with_runtime = false;
  const RefreshGuards guards = refresh_guards(link.state);
  link.state.session_title.title = "Local title";
  ++link.state.window_title_generation;
  core::SessionStateSnapshot snapshot;
  snapshot.session_title = "Daemon title";
  link.handle(refreshed(std::move(snapshot), guards, RefreshReason::background));
  EXPECT_EQ(link.state.session_title.title, "Local title");
}

TEST(StateRefresh, OutcomesByReason) {
  using R = RefreshReason;
  struct Row {
    R reason;
    bool ok;
    std::optional<std::string> flash;
    std::optional<std::string> note;
    bool redraw;
  };
  const Row rows[] = {
      {R::background, false, std::nullopt, "Failed to refresh session state: down", true},
      {R::user_request, false, "Failed to refresh session state: down", std::nullopt, true},
      {R::shell_reset, false, "Shell environment reset failed: down", std::nullopt, true},
      {R::busy_watchdog, false, std::nullopt, std::nullopt, false},
      {R::user_request, true, "Session state refreshed", std::nullopt, true},
      {R::shell_reset, true, "Shell environment reset", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.reason) * 10 + row.ok);
    Link link(dead_url());
    link.with_runtime = false;
    link.refresh.state_refresh_in_flight = true;
    TuiExternalEvent event = row.ok ? refreshed({}, refresh_guards(link.state), row.reason)
                                    : TuiExternalEvent(TuiExternalEvent::StateRefreshed{
                                          std::unexpected(std::string("down")), refresh_guards(link.state), row.reason});
    EXPECT_EQ(link.handle(std::move(event)).redraw, row.redraw);
    EXPECT_FALSE(link.refresh.state_refresh_in_flight);
    EXPECT_EQ(link.state.status_flash ? std::optional(link.state.status_flash->text) : std::nullopt, row.flash);
    const entry::SystemEvent* note = link.state.cards.empty() ? nullptr : link.state.cards.back().runtime_note();
    EXPECT_EQ(note ? std::optional(note->text) : std::nullopt, row.note);
    if (note) {
      EXPECT_EQ(static_cast<int>(note->event_type), 19);
    }
  }
}

TEST(StateRefresh, ALocalTurnSurvivesASnapshotWhileAnInterrogativeWaits) {
  Link link(dead_url());
  link.with_runtime = false;
  apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
  link.state.show_or_queue_interrogative(
      PendingInterrogative{testing::question(testing::kQ1), core::InterrogativeType::permission, "Allow?"});
  core::SessionStateSnapshot snapshot;
  snapshot.turn_in_flight = false;
  link.handle(refreshed(std::move(snapshot), refresh_guards(link.state), RefreshReason::background));
  EXPECT_EQ(link.state.current_prompt_id, kPrompt);
  EXPECT_TRUE(link.state.prompt_busy);
  EXPECT_TRUE(link.state.current_turn.has_value());

  // Without the interrogative the snapshot's idle daemon ends nothing either while the timer
  // runs, but the pending completion is noted for the watchdog.
  link.state.clear_interrogative_takeover(testing::question(testing::kQ1));
  link.handle(refreshed({}, refresh_guards(link.state), RefreshReason::background));
  ASSERT_TRUE(link.state.busy_watchdog.has_value());
  EXPECT_EQ(link.state.busy_watchdog->first, kPrompt);
}

TEST(Watchdog, ReleasesAStalledTurnAfterThreeSecondsAndPollsAfterFifteen) {
  Link link(dead_url());
  apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
  link.state.busy_watchdog = std::pair{kPrompt, link.clock.now};
  link.advance(std::chrono::milliseconds(2999));
  EXPECT_FALSE(link.handle(TuiExternalEvent::BusyWatchdogTick{}).redraw);
  EXPECT_TRUE(link.state.current_prompt_id.has_value());
  link.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(link.handle(TuiExternalEvent::BusyWatchdogTick{}).redraw);
  EXPECT_FALSE(link.state.current_prompt_id.has_value());
  EXPECT_FALSE(link.state.prompt_busy);
  EXPECT_EQ(link.state.turn_timers.at(kPrompt).state, TurnTimerState::cancelled);
  EXPECT_FALSE(link.refresh.state_refresh_in_flight);

  // An active turn not heard of for 15 s is polled with reason 3.
  const core::PromptId second = testing::prompt(testing::kP2);
  apply_prompt_accepted_at(link.state, "q", second, {}, link.clock.now, link.clock.utc_now);
  link.advance(std::chrono::seconds(14));
  link.handle(TuiExternalEvent::BusyWatchdogTick{});
  EXPECT_FALSE(link.refresh.state_refresh_in_flight);
  link.advance(std::chrono::seconds(1));
  link.handle(TuiExternalEvent::BusyWatchdogTick{});
  EXPECT_TRUE(link.refresh.state_refresh_in_flight);
  auto event = link.next_event();  // the failed fetch of the dead port
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<TuiExternalEvent::StateRefreshed>(event->v).reason, RefreshReason::busy_watchdog);
  // A watchdog poll's failure shows nothing.
  EXPECT_FALSE(link.handle(std::move(*event)).redraw);
  EXPECT_FALSE(link.state.status_flash.has_value());
}

TEST(Watchdog, APollThatFindsTheTurnRunningOnlyConfirmsIt) {
  Link link(dead_url());
  link.with_runtime = false;
  apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
  link.advance(std::chrono::seconds(20));
  const std::string before = link.state.debug_dump();
  core::SessionStateSnapshot snapshot;
  snapshot.turn_in_flight = true;
  snapshot.session_title = "changed";
  EXPECT_FALSE(link.handle(refreshed(std::move(snapshot), refresh_guards(link.state), RefreshReason::busy_watchdog)).redraw);
  EXPECT_EQ(testing::dump_diff(before, link.state.debug_dump(), {"last_turn_activity_at"}), "");
  EXPECT_EQ(link.state.last_turn_activity_at, link.clock.now);
}

}  // namespace
}  // namespace ow::cli::tui::external_event_handler_test

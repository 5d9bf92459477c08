// The dispatcher and its topic handlers on events built by hand: counting, the refresh latches
// and their staleness guards, the connection's failures, and bad input.
#include "cli/tui/link/external_event_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/log/log.hpp"
#include "cli/tui/link/link_testing.hpp"
#include "cli/tui/reducer/reducer_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using testing::json_answer;
using testing::Link;
using testing::subst;

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()); }

std::unique_ptr<client::SseEvent> item(std::string_view event_json) {
  const std::string payload = R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              subst(std::string(event_json)) + "}";
  auto parsed = client::parse_sse_event(payload);
  EXPECT_TRUE(parsed) << payload;
  return std::make_unique<client::SseEvent>(parsed ? std::move(*parsed) : client::SseEvent{});
}
TuiExternalEvent daemon_event(std::string_view event_json) { return TuiExternalEvent::DaemonEvent{item(event_json)}; }

const core::PromptId kPrompt = testing::prompt(testing::kP1);

std::string start_text() {
  return R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})";
}
std::string text_delta(std::string_view text) {
  return R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":")" +
         std::string(text) + "\"}}";
}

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

TEST(Dispatch, AnActiveJobsSummaryIsKeptOnlyForTheCurrentFetch) {
  Link link(dead_url());
  link.state.jobs_refresh_counter = 2;
  core::JobsWindowResponseV1 window;
  window.total = 7;
  EXPECT_FALSE(link.handle(TuiExternalEvent::ActiveJobsSummaryLoaded{window, 1}).redraw);
  EXPECT_FALSE(link.state.active_jobs_summary.has_value());
  EXPECT_TRUE(link.handle(TuiExternalEvent::ActiveJobsSummaryLoaded{window, 2}).redraw);
  ASSERT_TRUE(link.state.active_jobs_summary.has_value());
  EXPECT_EQ(link.state.active_jobs_summary->total, 7u);
  EXPECT_FALSE(link.handle(TuiExternalEvent::ActiveJobsSummaryLoaded{std::unexpected(std::string("down")), 2}).redraw);
  EXPECT_EQ(link.state.active_jobs_summary->total, 7u);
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

// --- The daemon connection -------------------------------------------------------------------------

TEST(Connection, ARepeatedStreamErrorCountsUpInOneNote) {
  Link link(dead_url());
  link.handle(TuiExternalEvent::EventStreamError{"connection reset"});
  link.handle(TuiExternalEvent::EventStreamError{"connection reset"});
  ASSERT_EQ(link.state.cards.size(), 1u);
  EXPECT_THAT(link.state.cards[0].runtime_note()->text, ::testing::EndsWith(" (×2)"));
}

TEST(Connection, AStreamThatClosesWhileAnAnswerStreamsDropsThePartialAnswerOnce) {
  Link link(dead_url());
  link.with_runtime = false;
  apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
  link.handle(daemon_event(start_text()));
  link.handle(daemon_event(text_delta("Hel")));
  ASSERT_TRUE(assistant_message_streaming(link.state));
  for (int i = 0; i < 2; ++i) link.handle(TuiExternalEvent::EventStreamClosed{});
  EXPECT_TRUE(link.state.daemon_disconnected);
  EXPECT_FALSE(link.state.prompt_busy);
  EXPECT_FALSE(link.state.current_turn.has_value());
  std::size_t notes = 0;
  for (const auto& card : link.state.cards) {
    EXPECT_EQ(card.get_if<entry::AssistantMessage>(), nullptr) << debug_string(card);
    if (const auto* n = card.runtime_note(); n && n->text == "Disconnected during streaming") ++notes;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(link.state.turn_timers.at(kPrompt).state, TurnTimerState::interrupted);
}

TEST(Connection, OnlyATransportExpiryMarksTheTurnInterruptedBeforeTheNote) {
  struct Row {
    LeaseLostCause cause;
    const char* note;
    bool interrupts;
  };
  const Row rows[] = {
      {LeaseLostCause::ExpiredOrMissing, "This TUI lost its daemon attachment lease.", false},
      {LeaseLostCause::ReplacedByOtherOwner, "This TUI lease no longer belongs to this process.", false},
      {LeaseLostCause::TransportExpired, "This TUI could not renew its daemon attachment lease.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    Link link(dead_url());
    link.with_runtime = false;
    apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
    link.handle(daemon_event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c1","name":"shell_exec"})"));
    ASSERT_TRUE(link.state.tool_call_states && link.state.tool_call_states->contains("c1"));
    link.advance(std::chrono::seconds(2));
    EXPECT_TRUE(link.handle(TuiExternalEvent::LeaseLost{row.cause}).redraw);
    EXPECT_EQ(link.state.cards.back().runtime_note()->text, row.note);
    EXPECT_EQ(link.state.pending_exit, ExitRequest::lease_lost);
    EXPECT_EQ(link.state.lease_lost_reason, static_cast<std::uint8_t>(row.cause));
    const TurnTimer& timer = link.state.turn_timers.at(kPrompt);
    EXPECT_EQ(timer.state, row.interrupts ? TurnTimerState::interrupted : TurnTimerState::running);
    EXPECT_EQ(link.state.interrupted_tool_calls.contains("c1"), row.interrupts);
    if (row.interrupts) {
      EXPECT_EQ(timer.ended_at, link.clock.now);
      EXPECT_EQ(link.state.interrupted_tool_calls.at("c1"), link.clock.now);
    }
  }
}

TEST(Connection, AHugeDaemonEventMovesThroughTheChannelWithoutACopy) {
  Link link(dead_url());
  const std::string big(16u << 20, 'x');
  auto boxed = item(R"({"type":"from_the_future","blob":")" + big + "\"}");
  const client::SseEvent* address = boxed.get();
  const auto* unknown = std::get_if<client::SseEvent::Unknown>(&boxed->v);
  ASSERT_NE(unknown, nullptr);
  const auto blob = [](const boost::json::value& raw) {
    const auto& object = raw.as_object();
    return (object.contains("blob") ? object.at("blob") : object.at("event").at("blob")).as_string().data();
  };
  const char* bytes = blob(unknown->raw);
  ASSERT_TRUE(link.sender().try_send(TuiExternalEvent(TuiExternalEvent::DaemonEvent{std::move(boxed)})).has_value());
  auto received = link.next_event();
  ASSERT_TRUE(received.has_value());
  const auto& moved = std::get<TuiExternalEvent::DaemonEvent>(received->v);
  EXPECT_EQ(moved.item.get(), address);
  EXPECT_EQ(blob(std::get<client::SseEvent::Unknown>(moved.item->v).raw), bytes);
  link.handle(std::move(*received));  // an unknown kind is reduced like any other item
  EXPECT_EQ(link.refresh.events_seen, 1u);
}

// --- Prompt history writes ---------------------------------------------------------------------

// A store that appends each entry as a line to one real file per kind.
class FileStores final : public PromptHistoryStores {
 public:
  explicit FileStores(std::filesystem::path prompt_file) : prompt_file_(std::move(prompt_file)) {}
  std::optional<std::string> append(PromptHistoryKind kind, const std::string& text) override {
    if (kind != PromptHistoryKind::prompt) return std::nullopt;
    std::ofstream out(prompt_file_, std::ios::app);
    if (!out) return "cannot open " + prompt_file_.string();
    out << text << '\n';
    return std::nullopt;
  }

 private:
  std::filesystem::path prompt_file_;
};

TEST(PromptHistoryWrites, AreWrittenInOrderAndAFailureFlashes) {
  const auto dir = std::filesystem::temp_directory_path() / ("ow-link-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Link link(dead_url());
  link.refresh.prompt_history.stores = std::make_shared<FileStores>(dir / "prompt.txt");
  for (const char* text : {"one", "two", "three"}) {
    stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::prompt, text}, link.refresh,
                               link.sender());
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(link.handle_next("PromptHistoryWritten").redraw);
  std::ifstream in(dir / "prompt.txt");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each job takes the lock; the three may run in any order, but no line is torn.
  EXPECT_EQ(written.size(), std::string("one\ntwo\nthree\n").size());
  ASSERT_TRUE(testing::eventually([&] { return prune_and_count_pending(link.refresh.prompt_history.writes) == 0; }));

  link.refresh.prompt_history.stores = std::make_shared<FileStores>(dir / "missing" / "prompt.txt");
  stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::prompt, "four"}, link.refresh,
                             link.sender());
  EXPECT_TRUE(link.handle_next("PromptHistoryWritten").redraw);
  EXPECT_THAT(link.state.status_flash->text, ::testing::StartsWith("Prompt history was not saved: cannot open "));
  std::filesystem::remove_all(dir);
}

TEST(PromptHistoryWrites, ARunnerTakesTheJobAndAFullChannelStillGetsTheEvent) {
  Link link(dead_url());
  std::vector<BlockingJob> taken;
  link.refresh.blocking_runner = std::make_shared<BlockingJobRunner>([&](BlockingJob job) { taken.push_back(std::move(job)); });
  // Fill the channel so that the job's own send is refused.
  for (std::size_t i = 0; i < kExternalChannelCapacity; ++i) {
    ASSERT_TRUE(link.sender().try_send(TuiExternalEvent(TuiExternalEvent::BusyWatchdogTick{})).has_value());
  }
  stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::command, "/x"}, link.refresh,
                             link.sender());
  EXPECT_TRUE(link.refresh.prompt_history.writes.empty());
  ASSERT_EQ(taken.size(), 1u);
  taken[0]();
  for (std::size_t i = 0; i < kExternalChannelCapacity; ++i) ASSERT_EQ(link.next_event()->name(), "BusyWatchdogTick");
  auto last = link.next_event();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name(), "PromptHistoryWritten");
}

}  // namespace
}  // namespace ow::cli::tui

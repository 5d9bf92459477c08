// Action tasks against a real HTTP peer: each spawn goes through the real transport and curl
// engine to a FakeServer, and the one event it sends is handled as the render loop would.
#include "cli/tui/link/spawn_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log/log.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/link/turn_actions.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using testing::error_body;
using testing::json_answer;
using testing::Link;

constexpr std::string_view kPrompt1 = "0190a5a4-0000-7000-8000-000000000001";
constexpr std::string_view kPrompt2 = "0190a5a4-0000-7000-8000-000000000002";
constexpr std::string_view kQueued = "0190a5a4-0000-7000-8000-0000000000c1";

core::PromptId prompt_id(std::string_view text) { return core::PromptId::parse(text).value(); }

std::string accepted_body(std::string_view id, bool queued) {
  core::PromptAccepted accepted;
  accepted.prompt_id = prompt_id(id);
  accepted.session_id = core::SessionId::parse("0k3a9z-amber").value();
  if (queued) {
    accepted.queued_item = core::PendingTurnInputItem{core::PendingTurnInputId::parse(kQueued).value(), prompt_id(id),
                                                      "and then this", {}};
  }
  return rl::to_json(accepted);
}

// Answers each request by its method and target; anything else is a 404.
FakeServer::Handler routes(std::map<std::string, Script> table) {
  return [table = std::move(table)](const Recorded& r) {
    const auto it = table.find(r.method + " " + r.target.substr(0, r.target.find('?')));
    if (it != table.end()) return it->second;
    return json_answer(404, error_body("not_found", r.target));
  };
}

// What submitting leaves: the prompt in flight, its text off the composer in case of a refusal.
void sent_from_the_composer(AppState& state, const std::string& text) {
  state.prompt_busy = true;
  state.prompt_in_flight = text;
  state.sent_prompt_draft.emplace();
  state.sent_prompt_draft->replace_with(text);
}

TEST(SpawnActions, AnAcceptedPromptBecomesTheUserCardAndARunningTimer) {
  FakeServer server(routes({{"POST /prompt", json_answer(202, accepted_body(kPrompt1, false))}}));
  Link link(server.url(""));
  sent_from_the_composer(link.state, "hello there");
  spawn_prompt_submission(link.tasks(), "hello there", {});
  EXPECT_TRUE(link.handle_next("PromptAccepted").redraw);

  ASSERT_FALSE(link.state.cards.empty());
  const auto* card = link.state.cards.back().get_if<entry::UserPrompt>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text, "hello there");
  EXPECT_TRUE(link.state.prompt_input.is_empty());
  EXPECT_FALSE(link.state.sent_prompt_draft) << "nothing is kept for a refusal that cannot come";
  EXPECT_EQ(link.state.current_prompt_id, prompt_id(kPrompt1));
  ASSERT_TRUE(link.state.turn_timers.contains(prompt_id(kPrompt1)));
  EXPECT_EQ(link.state.turn_timers.at(prompt_id(kPrompt1)).state, TurnTimerState::running);
  ASSERT_EQ(link.state.prompt_history.entries().size(), 1u);
  EXPECT_EQ(link.state.prompt_history.entries()[0].text, "hello there");
  // The history write is staged and reports back (no store has a file yet).
  link.handle_next("PromptHistoryWritten");
  EXPECT_FALSE(link.state.status_flash.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"content":"hello there"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(testing::kToken));
}

TEST(SpawnActions, APromptQueuedBehindARunningTurnIsQueuedInput) {
  FakeServer server(routes({{"POST /prompt", json_answer(202, accepted_body(kPrompt1, true))}}));
  Link link(server.url(""));
  sent_from_the_composer(link.state, "and then this");
  spawn_prompt_submission(link.tasks(), "and then this", {});
  link.handle_next("TurnInputQueued");
  EXPECT_TRUE(link.state.prompt_input.is_empty());
  ASSERT_EQ(link.state.queued_turn_inputs.size(), 1u);
  ASSERT_TRUE(link.state.status_flash.has_value());
  EXPECT_EQ(link.state.status_flash->text, "Queued for the next agent pause");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::success);
  // No card and no timer: the turn that runs is not this prompt's.
  EXPECT_TRUE(link.state.cards.empty());
  EXPECT_TRUE(link.state.turn_timers.empty());
  link.handle_next("PromptHistoryWritten");

  // The same item queued again leaves one copy, and still flashes.
  sent_from_the_composer(link.state, "again");
  link.state.status_flash.reset();
  spawn_prompt_submission(link.tasks(), "again", {});
  link.handle_next("TurnInputQueued");
  EXPECT_EQ(link.state.queued_turn_inputs.size(), 1u);
  EXPECT_TRUE(link.state.prompt_input.is_empty());
  EXPECT_TRUE(link.state.status_flash.has_value());
}

TEST(SpawnActions, APromptToAPortWhereNothingListensKeepsItsText) {
  Link link("http://127.0.0.1:" + std::to_string(httpc::testing::free_port()));
  link.state.prompt_input.replace_with("keep me");
  link.state.prompt_busy = true;
  spawn_prompt_submission(link.tasks(), "keep me", {});
  link.handle_next("PromptFailed");
  ASSERT_TRUE(link.state.status_flash.has_value());
  EXPECT_EQ(link.state.status_flash->text, "Prompt not sent: daemon unreachable");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::error);
  EXPECT_EQ(link.state.prompt_input.text(), "keep me");
  EXPECT_FALSE(link.state.prompt_busy);
  EXPECT_TRUE(link.state.prompt_history.entries().empty());
}

TEST(SpawnActions, AnErrorAnswerToAPromptShowsTheDaemonsText) {
  FakeServer server(routes({{"POST /prompt", json_answer(422, error_body("empty", "no text"))}}));
  Link link(server.url(""));
  spawn_prompt_submission(link.tasks(), "x", {});
  link.handle_next("PromptFailed");
  ASSERT_TRUE(link.state.status_flash.has_value());
  EXPECT_EQ(link.state.status_flash->text, "Prompt not sent: unprocessable entity: [empty] no text");
}

TEST(SpawnActions, TheInitialPromptIsSubmittedOnlyWhenNotBlank) {
  FakeServer server(routes({{"POST /prompt", json_answer(202, accepted_body(kPrompt1, false))}}));
  Link link(server.url(""));
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>(" \t\n")}) {
    maybe_submit_initial_prompt(blank, link.state, link.tasks());
    EXPECT_FALSE(link.state.prompt_busy);
  }
  maybe_submit_initial_prompt(std::string("  hi  "), link.state, link.tasks());
  EXPECT_TRUE(link.state.prompt_busy);
  link.handle_next("PromptAccepted");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"content":"  hi  "})");
}

// Two prompts with running timers, as a stale local busy state would have them.
void start_two_turns(AppState& state, rt::Instant now) {
  start_agent_turn_timer(state, prompt_id(kPrompt1), now);
  state.turn_timers.emplace(prompt_id(kPrompt2), TurnTimer{now, std::nullopt, TurnTimerState::running});
  recount_running_turn_timers(state);
  state.current_prompt_id = prompt_id(kPrompt2);
  state.prompt_busy = true;
}

TEST(TurnActions, ACancelWithNoTurnInFlightResetsTheLocalBusyState) {
  FakeServer server(routes({{"POST /turn/cancel", json_answer(409, error_body("no_turn_in_flight", "idle"))},
                            {"GET /history", json_answer(500, error_body("x", "y"))}}));
  Link link(server.url(""));
  base::log::Capture log;
  start_two_turns(link.state, link.clock.now);
  cancel_turn(link.state, link.tasks(), link.clock.now);
  EXPECT_TRUE(link.state.cancel_pending);
  EXPECT_FALSE(link.state.prompt_busy);
  EXPECT_EQ(link.state.status_flash->text, "Cancelling turn");

  link.advance(std::chrono::milliseconds(250));
  link.handle_next("TurnCancelCompleted");
  EXPECT_EQ(link.state.status_flash->text, "No active turn to cancel; refreshed local busy state.");
  const auto traced = log.lines_with_message("turn_cancel_response");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_THAT(traced[0], ::testing::HasSubstr(R"("status":"no_turn_in_flight")"));
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::error);
  EXPECT_FALSE(link.state.cancel_pending);
  EXPECT_FALSE(link.state.current_prompt_id.has_value());
  EXPECT_EQ(link.state.running_turn_timers, 0u);
  for (const auto& [id, timer] : link.state.turn_timers) {
    EXPECT_EQ(timer.ended_at, link.clock.now) << id.uuid().to_string();
    EXPECT_EQ(timer.state, TurnTimerState::completed);
  }
  // A history refresh was asked for.
  EXPECT_TRUE(link.refresh.history_in_flight);
  link.handle_next("HistoryRefreshed");
  EXPECT_THAT(link.state.status_flash->text, ::testing::StartsWith("History refresh failed: "));
}

TEST(TurnActions, AnAcceptedCancelMakesTheNextWatchdogTickPollTheState) {
  FakeServer server(routes({{"POST /turn/cancel", json_answer(202, R"({"prompt_id":null,"status":"cancel_requested"})")},
                            {"GET /state", json_answer(200, rl::to_json(core::SessionStateSnapshot{}))}}));
  Link link(server.url(""));
  base::log::Capture log;
  start_two_turns(link.state, link.clock.now);
  cancel_turn(link.state, link.tasks(), link.clock.now);
  link.handle_next("TurnCancelCompleted");
  EXPECT_TRUE(link.state.state_refresh_wanted);
  EXPECT_FALSE(link.refresh.state_refresh_in_flight);
  const auto traced = log.lines_with_message("turn_cancel_response");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_THAT(traced[0], ::testing::HasSubstr(R"("status":"cancel_requested")"));

  EXPECT_FALSE(link.handle(TuiExternalEvent::BusyWatchdogTick{}).redraw);
  EXPECT_TRUE(link.refresh.state_refresh_in_flight);
  auto event = link.next_event();
  ASSERT_TRUE(event.has_value());
  const auto* refreshed = std::get_if<TuiExternalEvent::StateRefreshed>(&event->v);
  ASSERT_NE(refreshed, nullptr) << event->name();
  EXPECT_EQ(refreshed->reason, RefreshReason::busy_watchdog);
  ASSERT_TRUE(refreshed->result.has_value()) << refreshed->result.error();
  link.handle(std::move(*event));
  EXPECT_FALSE(link.refresh.state_refresh_in_flight);
  EXPECT_EQ(server.requests().back().target, "/state");
}

TEST(TurnActions, ACancelThatFailsKeepsPolling) {
  FakeServer server(routes({{"POST /turn/cancel", json_answer(500, error_body("internal", "boom"))}}));
  Link link(server.url(""));
  start_two_turns(link.state, link.clock.now);
  cancel_turn(link.state, link.tasks(), link.clock.now);
  link.handle_next("TurnCancelCompleted");
  EXPECT_THAT(link.state.status_flash->text, ::testing::StartsWith("Failed to cancel turn: "));
  EXPECT_TRUE(link.state.state_refresh_wanted);
  EXPECT_FALSE(link.state.cancel_pending);  // nothing was streaming
  EXPECT_EQ(link.state.running_turn_timers, 2u);
}

TEST(TurnActions, SendingToTheBackground) {
  struct Row {
    const char* name;
    Script answer;
    std::optional<std::string> flash_after;  // none: no event comes
  };
  const Row rows[] = {
      {"accepted", json_answer(202, R"({"status":"background_requested"})"), std::nullopt},
      {"nothing to move", json_answer(409, error_body("no_backgroundable_tool", "nothing to move")),
       "No shell tool running to background"},
      {"no turn", json_answer(409, error_body("no_turn_in_flight", "idle")), "Failed to background: no turn is in flight"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(routes({{"POST /turn/background-current-tool", row.answer}}));
    Link link(server.url(""));
    base::log::Capture log;
    link.state.prompt_busy = true;
    send_to_background(link.state, link.tasks(), link.clock.now);
    EXPECT_EQ(link.state.status_flash->text, "Sending to background\u2026");
    ASSERT_TRUE(testing::eventually([&] { return server.requests().size() == 1; }));
    if (!row.flash_after) {
      ASSERT_TRUE(testing::eventually([&] { return link.runtime().metrics().alive_tasks == 0; }));
      EXPECT_TRUE(link.channel_empty());
      EXPECT_TRUE(log.lines_with_message("background_current_tool request failed").empty());
      continue;
    }
    link.handle_next("BackgroundFailed");
    EXPECT_EQ(link.state.status_flash->text, *row.flash_after);
    EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
    const auto warned = log.lines_with_message("background_current_tool request failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], ::testing::HasSubstr("\"error\""));
  }
}

TEST(TurnActions, SendingToTheBackgroundWhileIdleStartsNothing) {
  FakeServer server(routes({}));
  Link link(server.url(""));
  send_to_background(link.state, link.tasks(), link.clock.now);
  EXPECT_EQ(link.state.status_flash->text, "No running shell tool to background");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::warning);
  EXPECT_EQ(server.requests().size(), 0u);
}

std::string snapshot_body(std::vector<core::PendingTurnInputItem> items, std::optional<core::PendingTurnInputItem> taken) {
  core::PendingTurnInputSnapshot snapshot;
  snapshot.queue_revision = 3;
  snapshot.items = std::move(items);
  snapshot.dequeued_item = std::move(taken);
  return rl::to_json(snapshot);
}

core::PendingTurnInputItem item(std::uint8_t n, std::string text) {
  base::Uuid u;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return core::PendingTurnInputItem{core::PendingTurnInputId(u), prompt_id(kPrompt1), std::move(text), {}};
}

TEST(TurnActions, DequeuingTheNewestQueuedInput) {
  struct Row {
    const char* name;
    std::string answer;
    std::string draft;
    bool type_meanwhile;
    std::string prompt_after;
    std::optional<std::string> flash;
    std::size_t queue_after;
  };
  const core::PendingTurnInputItem first = item(1, "first"), second = item(2, "second");
  const Row rows[] = {
      {"restored, empty draft", snapshot_body({first}, second), "", false, "second", std::nullopt, 1},
      {"restored, draft saved", snapshot_body({first}, second), "mine", false, "second",
       "Current draft saved; press Down to restore it", 1},
      {"typed meanwhile", snapshot_body({first}, second), "mine", true, "mine!", std::nullopt, 1},
      {"fallback, empty draft", snapshot_body({first, second}, std::nullopt), "", false, "second",
       "Restored queued input using local compatibility data", 1},
      {"fallback, draft saved", snapshot_body({first, second}, std::nullopt), "mine", false, "second",
       "Current draft saved; press Down to restore it (using local compatibility data)", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server(routes({{"DELETE /turn/input/newest", json_answer(200, row.answer)}}));
    Link link(server.url(""));
    link.state.queued_turn_inputs = {first, second};
    if (!row.draft.empty()) link.state.prompt_input.replace_with(row.draft);
    dequeue_newest_turn_input(link.state, link.tasks());
    if (row.type_meanwhile) link.state.prompt_input.replace_with(row.draft + "!");
    auto event = link.next_event();
    ASSERT_TRUE(event.has_value());
    if (const auto* d = std::get_if<TuiExternalEvent::TurnInputDequeued>(&event->v); d && !d->result) {
      FAIL() << d->result.error() << " (targets: " << server.requests().front().target << ")";
    }
    link.handle(std::move(*event));
    EXPECT_EQ(link.state.prompt_input.text(), row.prompt_after);
    EXPECT_EQ(link.state.status_flash ? std::optional(link.state.status_flash->text) : std::nullopt, row.flash);
    EXPECT_EQ(link.state.queued_turn_inputs.size(), row.queue_after);
    EXPECT_EQ(link.state.queue_edit_recall.has_value(), row.flash && row.flash->starts_with("Current draft"));
  }
}

TEST(TurnActions, AFailedDequeueAsksForTheState) {
  FakeServer server(routes({{"DELETE /turn/input/newest", json_answer(500, error_body("internal", "boom"))},
                            {"GET /state", json_answer(200, rl::to_json(core::SessionStateSnapshot{}))}}));
  Link link(server.url(""));
  link.state.queued_turn_inputs = {item(1, "first")};
  dequeue_newest_turn_input(link.state, link.tasks());
  link.handle_next("TurnInputDequeued");
  EXPECT_THAT(link.state.status_flash->text, ::testing::StartsWith("Failed to dequeue queued input: "));
  EXPECT_EQ(link.state.queued_turn_inputs.size(), 1u);
  EXPECT_TRUE(link.refresh.state_refresh_in_flight);
  auto event = link.next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<TuiExternalEvent::StateRefreshed>(event->v).reason, RefreshReason::background);
}

// With the render loop gone every task still makes its one call, then ends without a log.
TEST(SpawnActions, WithTheReceiverDroppedEveryTaskEndsQuietly) {
  FakeServer server(routes({{"POST /prompt", json_answer(202, accepted_body(kPrompt1, false))},
                            {"POST /turn/cancel", json_answer(409, error_body("no_turn_in_flight", "idle"))},
                            {"POST /turn/background-current-tool", json_answer(409, error_body("no_backgroundable_tool", "none"))},
                            {"DELETE /turn/input/newest", json_answer(200, snapshot_body({}, std::nullopt))},
                            {"GET /state", json_answer(200, rl::to_json(core::SessionStateSnapshot{}))},
                            {"GET /history", json_answer(500, error_body("x", "y"))},
                            {"GET /jobs/window", json_answer(500, error_body("x", "y"))}}));
  Link link(server.url(""));
  link.drop_receiver();
  base::log::Capture log;
  link.state.prompt_busy = true;
  spawn_prompt_submission(link.tasks(), "p", {});
  cancel_turn(link.state, link.tasks(), link.clock.now);
  link.state.prompt_busy = true;
  send_to_background(link.state, link.tasks(), link.clock.now);
  dequeue_newest_turn_input(link.state, link.tasks());
  maybe_spawn_state_refresh(link.tasks(), link.refresh, link.slot, refresh_guards(link.state), RefreshReason::user_request);
  maybe_spawn_history_refresh(link.tasks(), link.refresh);
  spawn_active_jobs_summary(link.tasks(), 1);
  stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::prompt, "p"}, link.refresh,
                             link.sender());
  ASSERT_TRUE(testing::eventually([&] { return server.requests().size() == 7; })) << server.requests().size();
  ASSERT_TRUE(testing::eventually([&] { return link.runtime().metrics().alive_tasks == 0; }));
  // Only the records the background and cancel tasks always write.
  std::vector<std::string> others;
  for (const auto& line : log.lines()) {
    if (line.find("background_current_tool request failed") == std::string::npos &&
        line.find("turn_cancel_response") == std::string::npos) {
      others.push_back(line);
    }
  }
  EXPECT_EQ(others, std::vector<std::string>{});
}

}  // namespace
}  // namespace ow::cli::tui

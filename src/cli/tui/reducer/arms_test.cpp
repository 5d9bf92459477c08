#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>

#include "base/record/api.hpp"
#include "cli/tui/reducer/card_dump.hpp"
#include "core/options/resolved_selection.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::kP1;
using testing::prompt;
using testing::question;
using testing::Session;

// --- Goals -------------------------------------------------------------------------------------

std::string goal_update(std::string_view transition, std::string_view id, std::string_view lifecycle,
                        std::string_view updated_at, std::string_view summary = "ship it") {
  return fmt::format(
      R"({{"type":"goal_driver_update","transition":"{}","goal":{{"id":"{}","lifecycle":"{}","summary":"{}","file":{{"path":"/g.md","display_path":"g.md"}},"created_at":"2025-01-01T00:00:00Z","updated_at":"{}","activated_at":"2025-01-01T00:00:00Z","source":"user","continuation_count":0,"agent_resume_count":0}}}})",
      transition, id, lifecycle, summary, updated_at);
}

std::vector<const entry::GoalStatus*> goal_cards(const AppState& s) {
  std::vector<const entry::GoalStatus*> out;
  for (const auto& c : s.cards) {
    if (const auto* g = c.get_if<entry::GoalStatus>()) out.push_back(g);
  }
  return out;
}

TEST(Goals, Transitions) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> labels;  // of the goal cards, in order
    bool goal_current;
  };
  const std::vector<Row> rows = {
      {"same goal, same updated_at: one card",
       {goal_update("created", "g1", "active", "2025-01-02T00:00:00Z"), goal_update("created", "g1", "active", "2025-01-02T00:00:00Z")},
       {"Goal set:"},
       true},
      {"an older goal B after A changes nothing",
       {goal_update("created", "gA", "active", "2025-01-03T00:00:00Z"), goal_update("created", "gB", "active", "2025-01-02T00:00:00Z")},
       {"Goal set:"},
       true},
      {"a second pause with a new updated_at",
       {goal_update("paused", "g1", "paused", "2025-01-02T00:00:00Z"), goal_update("paused", "g1", "paused", "2025-01-03T00:00:00Z")},
       {"Goal paused (`/goal resume` to resume):", "Goal paused (`/goal resume` to resume):"},
       true},
      {"completed clears the current goal",
       {goal_update("created", "g1", "active", "2025-01-02T00:00:00Z"), goal_update("completed", "g1", "complete", "2025-01-03T00:00:00Z")},
       {"Goal set:", "Goal completed:"},
       false},
      {"an empty detail drops the colon", {goal_update("created", "g1", "active", "2025-01-02T00:00:00Z", "")}, {"Goal set"}, true},
      {"cleared without a goal retires it",
       {goal_update("created", "g1", "active", "2025-01-02T00:00:00Z"), R"({"type":"goal_driver_update","transition":"cleared"})",
        goal_update("resumed", "g1", "active", "2025-01-04T00:00:00Z")},
       {"Goal set:", "Goal cleared"},
       false},
      {"clear queued", {R"({"type":"goal_clear_queued","goal_id":"g1"})"}, {"Goal clear queued:"}, false},
      {"control failed", {R"({"type":"goal_control_failed","kind":"resume","goal_id":"g1","error":"no goal"})"}, {"Goal resume failed:"}, false},
  };
  for (const Row& r : rows) {
    Session s;
    for (const auto& e : r.events) s.event(e);
    std::vector<std::string> labels;
    for (const auto* g : goal_cards(s.state)) labels.push_back(g->status);
    EXPECT_EQ(labels, r.labels) << r.name;
    EXPECT_EQ(s.state.current_goal.has_value(), r.goal_current) << r.name;
  }
}

TEST(Goals, RepeatedPauseIsMarkedRepeat) {
  Session s;
  s.event(goal_update("paused", "g1", "paused", "2025-01-02T00:00:00Z"));
  s.event(goal_update("paused", "g1", "paused", "2025-01-03T00:00:00Z"));
  const auto cards = goal_cards(s.state);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_FALSE(cards[0]->repeat);
  EXPECT_TRUE(cards[1]->repeat);
}

TEST(ProviderWaits, RetryWaitIsCappedAtADayAndBelongsToTheCurrentTurn) {
  Session s;
  EXPECT_TRUE(s.event(R"({"type":"retry_wait","prompt_id":"$P","attempt":1,"max_retries":3,"delay_ms":5,"error_summary":"","error_type":"rate_limited"})")
                  .empty());  // not the current turn
  s.accept(kP1, "p");
  s.event(R"({"type":"retry_wait","prompt_id":"$P","attempt":1,"max_retries":3,"delay_ms":999999999999,"error_summary":"429","error_type":"rate_limited"})");
  const BackoffWait& w = s.state.backoff_waits.at(prompt(kP1));
  EXPECT_EQ(w.deadline, s.now + std::chrono::milliseconds(86'400'000));
  EXPECT_EQ(s.state.backoff_error_summaries.at(prompt(kP1)), "429");
  s.event(R"({"type":"retry_wait","prompt_id":"$P","attempt":1,"max_retries":3,"delay_ms":10,"error_summary":"","error_type":"rate_limited"})");
  EXPECT_FALSE(s.state.backoff_error_summaries.contains(prompt(kP1)));
}

// --- Compaction markers ---------------------------------------------------------------------------

const std::string kStarted = R"({"type":"compaction_started","compaction_id":"$Q","reason":"threshold"})";
std::string complete(bool fallback, std::string_view method = {}) {
  return std::string(R"({"type":"compaction_complete","compaction_id":"$Q","summary_length":0,"preserved_files_count":0,"todos_count":0)") +
         (method.empty() ? std::string() : R"(,"method":")" + std::string(method) + "\"") +
         (fallback ? R"(,"fallback":true})" : "}");
}

TEST(Compaction, Markers) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::string state, text;
    std::uint32_t running;
    bool cancellable;  // the compaction a second Esc cancels
  };
  const std::vector<Row> rows = {
      {"started", {kStarted}, "running", "", 1, true},
      {"completed twice counts down once", {kStarted, complete(false), complete(false)}, "completed",
       "provider-native compaction (encrypted context; no readable summary)", 0, false},
      {"native fallback prefix once", {kStarted, complete(true), complete(true)}, "completed", "[native fallback] ", 0,
       false},
      {"completion without a start", {complete(false)}, "completed",
       "provider-native compaction (encrypted context; no readable summary)", 0, false},
      {"a native compaction", {kStarted, complete(false, "native")}, "completed",
       "provider-native compaction (encrypted context; no readable summary)", 0, false},
      // The summary comes with the fencepost the history refresh brings.
      {"a summary compaction is never native", {kStarted, complete(false, "text")}, "completed", "", 0, false},
      {"cancelled", {kStarted, R"({"type":"compaction_cancelled","compaction_id":"$Q","reason":"user_cancelled"})"},
       "cancelled", "", 0, false},
      {"retry", {kStarted, R"({"type":"compaction_retry","compaction_id":"$Q","attempt":1,"max_attempts":3,"reason":{"type":"rate_limited"}})"},
       "retrying", "", 0, true},
  };
  for (const Row& r : rows) {
    Session s;
    for (const auto& e : r.events) s.event(e);
    ASSERT_EQ(s.state.cards.size(), 1u) << r.name;
    const auto* m = s.state.cards[0].get_if<entry::CompactionMarker>();
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->state, r.state) << r.name;
    EXPECT_EQ(m->text, r.text) << r.name;
    EXPECT_EQ(s.state.running_compactions, r.running) << r.name;
    EXPECT_EQ(s.state.compaction_in_progress, r.cancellable) << r.name;
    if (r.cancellable) {
      EXPECT_EQ(s.state.compaction_id->to_string(), testing::kQ1) << r.name;
    }
  }
}

TEST(Compaction, ASummaryCompactionRefreshesTheHistoryAndAFailureKeepsItsReason) {
  Session s;
  s.event(kStarted);
  const ReduceOutcome text = s.event(complete(false, "text"));
  EXPECT_TRUE(text.refresh_history) << "the fencepost fills the card";
  EXPECT_TRUE(text.refresh_state);
  Session native;
  native.event(kStarted);
  EXPECT_FALSE(native.event(complete(false, "native")).refresh_history);

  Session failed;
  failed.event(kStarted);
  failed.event(R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"provider_error","detail":"500 \"down\""},"method":"text"})");
  const auto* m = failed.state.cards[0].get_if<entry::CompactionMarker>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->state, "failed");
  EXPECT_EQ(m->detail, R"(ProviderError { detail: "500 \"down\"" })");
}

TEST(Compaction, RetryNote) {
  Session s;
  s.event(kStarted);
  s.event(R"({"type":"compaction_retry","compaction_id":"$Q","attempt":2,"max_attempts":3,"reason":{"type":"rate_limited"}})");
  const auto* m = s.state.cards[0].get_if<entry::CompactionMarker>();
  EXPECT_TRUE(m->detail.starts_with(fmt::format("Compaction {} retry 2/3: ", testing::kQ1))) << m->detail;
  EXPECT_TRUE(m->detail.ends_with("...")) << m->detail;
}

TEST(Compaction, SubagentCompactionStaysOutOfTheConversation) {
  Session s;
  s.event(R"({"type":"compaction_started","compaction_id":"$Q","reason":"threshold","subagent_handle":"h"})");
  EXPECT_TRUE(s.state.cards.empty());
  EXPECT_EQ(s.state.running_compactions, 0u);
}

// --- Interrogatives ---------------------------------------------------------------------------------

std::string start_text() {
  return R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})";
}

std::string permission(std::string_view id = "$Q", std::string_view prompt_id = "$P", std::string_view extra = "") {
  return fmt::format(
      R"({{"type":"interrogative","prompt_id":"{}","interrogative_id":"{}","question":"Allow ls?","interrogative_type":"permission"{}}})",
      prompt_id, id, extra);
}

TEST(Interrogatives, DuplicateGivesOneRecordAndOneNote) {
  Session s;
  s.accept(kP1, "p");
  const ReduceOutcome out = s.event(permission());
  EXPECT_EQ(out.window_title, (WindowTitleTransition{WindowTitleTransition::AwaitingInput{question(testing::kQ1)}}));
  EXPECT_TRUE(s.event(permission()).empty());
  EXPECT_TRUE(s.state.pending_interrogative);
  EXPECT_TRUE(s.state.queued_interrogatives.empty());
  EXPECT_EQ(s.notes_with("Permission request pending: Allow ls?"), 1u);
}

TEST(Interrogatives, WhoseQuestionIsShown) {
  struct Row {
    const char* name;
    std::function<void(Session&)> setup;
    std::string event;
    bool shown;
    std::optional<std::string_view> current_after;
  };
  const std::vector<Row> rows = {
      {"released prompt", [](Session& s) {
         s.accept(kP1, "p");
         s.event(R"({"type":"turn_cancelled","prompt_id":"$P","reason":"user_cancelled"})");
       },
       permission(), false, std::nullopt},
      {"released prompt, from a sub-agent", [](Session& s) {
         s.accept(kP1, "p");
         s.event(R"({"type":"turn_cancelled","prompt_id":"$P","reason":"user_cancelled"})");
       },
       permission("$Q", "$P", R"(,"subagent_handle":"h")"), true, std::nullopt},
      {"another prompt's response in progress", [](Session& s) { s.accept(testing::kP2, "p"); }, permission(), false,
       testing::kP2},
      {"another prompt current without a response", [](Session& s) {
         s.accept(testing::kP2, "p");
         s.state.current_turn.reset();
       },
       permission(), true, kP1},
      {"no local turn", [](Session&) {}, permission(), true, std::nullopt},
  };
  for (const Row& r : rows) {
    Session s;
    r.setup(s);
    s.event(r.event);
    EXPECT_EQ(s.state.pending_interrogative.has_value(), r.shown) << r.name;
    EXPECT_EQ(s.state.current_prompt_id,
              r.current_after ? std::optional(prompt(*r.current_after)) : std::optional<core::PromptId>()) << r.name;
  }
}

TEST(Interrogatives, SecondQuestionQueuesAndWithdrawals) {
  Session s;
  s.accept(kP1, "p");
  s.event(permission());
  s.event(permission("$Q2"));
  ASSERT_EQ(s.state.queued_interrogatives.size(), 1u);
  const std::size_t cards = s.state.cards.size();
  EXPECT_TRUE(s.event(R"({"type":"interrogative_withdrawn","interrogative_id":"$Q2","reason":"permission_monitor_changed"})").empty());
  EXPECT_TRUE(s.state.queued_interrogatives.empty());
  EXPECT_EQ(s.state.cards.size(), cards);  // silently
  EXPECT_EQ(s.event(R"({"type":"interrogative_withdrawn","interrogative_id":"$Q","reason":"permission_monitor_changed"})"), ReduceOutcome::changed());
  EXPECT_FALSE(s.state.pending_interrogative);
  EXPECT_EQ(s.last_note()->text, "Permission request resolved by monitor switch");
  // The shown question's note goes with it; the queued one's, withdrawn silently, stays.
  EXPECT_EQ(s.notes_with("Permission request pending: Allow ls?"), 1u);
}

// A question's pending note says what is asked, without its id; closing the question removes it.
TEST(Interrogatives, ClosingAQuestionRemovesItsPendingNote) {
  Session s;
  s.event(R"({"type":"subagent_started","handle":"h","subagent_type":"explore","model":"m"})");
  s.event(permission("$Q", "$P", R"(,"subagent_handle":"h")"));
  ASSERT_EQ(s.notes_with("Permission request pending (subagent: h): Allow ls?"), 1u);
  s.event(R"({"type":"subagent_completed","handle":"h","outcome":{"kind":"success"},"result_summary":"done"})");
  EXPECT_EQ(s.notes_with("Permission request pending (subagent: h): Allow ls?"), 0u);
  EXPECT_TRUE(s.state.interrogative_notes.empty());
}

TEST(Interrogatives, AskUserQuestionEndsTheTurnTimer) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q","payload":{"questions":[]}})");
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::completed);
  EXPECT_EQ(s.state.pending_interrogative->question, "Answer the question.");
  EXPECT_EQ(s.notes_with("Question pending: Answer the question."), 1u);
}

TEST(Interrogatives, CancellingTheQuestionReleasesItsTurn) {
  Session s;
  s.accept(kP1, "p");
  s.event(start_text());
  release_turn_for_cancelled_interrogative(s.state, s.now);
  EXPECT_FALSE(s.state.current_prompt_id);
  EXPECT_FALSE(s.state.current_turn);
  EXPECT_FALSE(s.state.prompt_busy);
  EXPECT_TRUE(s.state.released_prompt_ids.contains(prompt(kP1)));
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::cancelled);
  const std::string before = s.state.debug_dump();
  release_turn_for_cancelled_interrogative(s.state, s.now);  // nothing current: nothing happens
  EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump()), "");
}

TEST(Interrogatives, SubagentNoteNamesTheSubagent) {
  Session s;
  s.event(permission("$Q", "$P", R"(,"subagent_handle":"h")"));
  EXPECT_EQ(s.last_note()->text, "Permission request pending (subagent: h): Allow ls?");
}

TEST(Interrogatives, CompletedSubagentClosesItsQuestion) {
  Session s;
  s.event(R"({"type":"subagent_started","handle":"h","subagent_type":"explore","model":"m"})");
  s.event(permission("$Q", "$P", R"(,"subagent_handle":"h")"));
  ASSERT_TRUE(s.state.pending_interrogative);
  const ReduceOutcome out = s.event(R"({"type":"subagent_completed","handle":"h","outcome":{"kind":"success"},"result_summary":"done"})");
  EXPECT_FALSE(s.state.pending_interrogative);
  EXPECT_FALSE(s.state.interrogative_takeover);
  EXPECT_TRUE(out.refresh_history && out.refresh_state && out.conversation_changed);
  EXPECT_FALSE(s.state.subagent_registry.at("h").running);
  EXPECT_EQ(s.state.cards.back().kind(), EntryKind::SubagentCompletion);
}

// --- Sub-agents, MCP, notifications ------------------------------------------------------------------

TEST(Subagents, HeartbeatRecordsOnlyActivity) {
  Session s;
  s.accept(kP1, "p");
  const std::string before = s.state.debug_dump();
  EXPECT_EQ(s.event(R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:05Z","subagent_handle":"h"})"), ReduceOutcome::redraw_only());
  EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump()),
            "- subagent_registry: []\n+ subagent_registry: [(\"h\", {subagent_type=\"\", model=\"\", backoff=none, running=false, "
            "last_event_at=ts(1767225600.000000000), started_at=none, ended_at=none, result_summary=\"\"})]\n");
}

TEST(Mcp, OneNotePerServerAndOneReconnectRecord) {
  Session s;
  const std::string connected = R"({"type":"mcp_server_connected","server_name":"git","transport":"stdio","tool_count":4,"resource_count":0})";
  EXPECT_EQ(s.event(connected), ReduceOutcome::changed());
  EXPECT_EQ(s.event(connected), ReduceOutcome::redraw_only());
  for (int i = 0; i < 3; ++i) {
    s.event(R"({"type":"mcp_server_reconnecting","server_name":"git","transport":"stdio","attempt":1,"next_retry_in_ms":100})");
  }
  EXPECT_EQ(s.state.cards.size(), 1u);
  EXPECT_EQ(find_mcp_status_note(s.state, "git")->kind, NoteKind::mcp_reconnecting);
}

// The short line cuts a disconnect's reason at its first ":"; the expanded note keeps the newest
// whole reason, so a missing command and a crash read apart.
TEST(Mcp, TheExpandedNoteShowsTheNewestDisconnectsWholeReason) {
  auto text = [](const Session& s) { return s.state.cards.at(find_mcp_status_note(s.state, "ghost")->index).runtime_note()->text; };
  auto disconnected = [](std::string_view reason) {
    return fmt::format(R"({{"type":"mcp_server_disconnected","server_name":"ghost","transport":"stdio","reason":"{}"}})", reason);
  };
  const std::string disabled =
      R"({"type":"mcp_server_disabled","server_name":"ghost","transport":"stdio","reason":"stdio transport failed; automatic restarts are disabled"})";
  Session s;
  s.event(disconnected("reconnect failed: failed to spawn child process: ENOENT: No such file or directory"));
  s.event(disabled);
  EXPECT_EQ(text(s),
            "MCP ghost disabled · stdio · stdio transport failed; automatic restarts are disabled · ×2\n"
            "disconnected · reconnect failed\n"
            "disabled · stdio transport failed; automatic restarts are disabled\n"
            "Last failure: reconnect failed: failed to spawn child process: ENOENT: No such file or directory");
  s.event(disconnected("transport failure: Transport closed"));
  EXPECT_TRUE(text(s).ends_with("\ndisconnected · transport failure\nLast failure: transport failure: Transport closed")) << text(s);
  // A reason the short line shows whole needs no line of its own.
  s.event(disconnected("manual disconnect"));
  EXPECT_TRUE(text(s).ends_with("\ndisconnected · manual disconnect")) << text(s);
}

TEST(Notifications, PendingCountAndItsFlash) {
  const std::string queued =
      R"({"type":"notification_queued","notification":{"id":"$Q","notification_type":{"type":"hook_result"},"source":"hooks","summary":"done","timestamp":"2025-01-02T03:04:05Z"}})";
  Session s;
  s.event(queued);
  s.event(queued);
  EXPECT_EQ(s.state.pending_notification_count, 2u);
  EXPECT_EQ(s.state.status_flash->text, format_notifications_pending(2) + "done");
  s.event(R"({"type":"notifications_drained","count":5})");
  EXPECT_EQ(s.state.pending_notification_count, 0u);
  EXPECT_FALSE(s.state.status_flash);

  Session other;
  other.event(queued);
  other.state.status_flash = Flash::lasting("unrelated", FlashLevel::info, other.now);
  other.event(R"({"type":"notifications_drained","count":1})");
  EXPECT_EQ(other.state.status_flash->text, "unrelated");
}

TEST(Labels, MonitorAndCounts) {
  EXPECT_EQ(monitor_label(core::PermissionMonitor{core::PermissionMonitor::BypassPlus{}}), "bypass+");
  EXPECT_EQ(monitor_label(core::PermissionMonitor{core::PermissionMonitor::Autonomous{}}), "autonomous");
  EXPECT_EQ(with_thousands_separators(0), "0");
  EXPECT_EQ(with_thousands_separators(999), "999");
  EXPECT_EQ(with_thousands_separators(1000), "1,000");
  EXPECT_EQ(with_thousands_separators(1234567), "1,234,567");
}

}  // namespace
}  // namespace ow::cli::tui

#include "cli/tui/reducer/reducer.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <set>
#include <string_view>

#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"
#include "core/event/daemon_event.hpp"

namespace ow::cli::tui {
namespace {

using testing::kP1;
using testing::prompt;
using testing::Session;

// --- Admission ---------------------------------------------------------------------------------

// A kind the table misspells would never be reduced, and a kind the table lacks would be dropped
// as unknown: both ways round, every daemon event kind has its route.
TEST(Admission, TheRoutingTableNamesEveryDaemonEventKindAndNoOther) {
  const std::vector<std::string_view>& known = core::daemon_event_type_names();
  const std::vector<std::string_view> routed = routed_event_kinds();
  const std::set<std::string_view> known_kinds(known.begin(), known.end());
  const std::set<std::string_view> routed_kinds(routed.begin(), routed.end());
  for (std::string_view kind : known) EXPECT_TRUE(routed_kinds.contains(kind)) << kind << " has no route";
  for (std::string_view kind : routed) EXPECT_TRUE(known_kinds.contains(kind)) << kind << " is no daemon event";
}

TEST(Admission, UnknownAndDroppedKindsChangeNothing) {
  const std::vector<std::string> events = {
      R"({"type":"brand_new_kind","x":1})",
      R"({"type":"extension_registered","name":"p"})",  // the alias arrives as unknown
      R"({"type":"goal_resume_queued","goal_id":"g1","lifecycle":"paused"})",
      R"({"type":"subagent_messaged","handle":"h","message_preview":"m","emitted_at":"2026-01-01T00:00:00Z"})",
      R"({"type":"mcp_server_catalog_shrank","server_name":"s","transport":"stdio","removed_tool_names":["a"]})",
      R"({"type":"provider_cooldown_wait","prompt_id":"$P","provider":"p","remaining_ms":5})",
  };
  for (const std::string& e : events) {
    Session s;
    s.accept(kP1, "hello");
    const std::string before = s.state.debug_dump();
    const ReduceOutcome out = s.event(e);
    EXPECT_TRUE(out.empty()) << e;
    EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump()), "") << e;
  }
}

// A refused package and a lane that turns unhealthy reach the conversation as caution notes;
// the same unhealthy error shows once until the lane is healthy again.
TEST(Admission, PluginRefusalsAndUnhealthyLanesAddOneNoteEach) {
  const std::string skipped =
      R"({"type":"plugin_health_changed","health":{"plugin_name":"notes","state":"unhealthy","queue_depth":0,)"
      R"("dropped_count":0,"last_error":"hooks skipped until /reload"}})";
  const std::string healthy =
      R"({"type":"plugin_health_changed","health":{"plugin_name":"notes","state":"healthy","queue_depth":0,)"
      R"("dropped_count":0}})";
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {"a named refusal",
       {R"({"type":"plugin_load_failed","name":"notes","stage":"approval","reason":"package changed"})"},
       {"plugin notes not loaded (approval): package changed"}},
      {"a refusal before the name is known",
       {R"({"type":"plugin_load_failed","stage":"discovery","reason":"package read failed: x"})"},
       {"plugin package not loaded (discovery): package read failed: x"}},
      {"an unhealthy lane repeated", {skipped, skipped}, {"plugin notes: hooks skipped until /reload"}},
      {"unhealthy again after healthy",
       {skipped, healthy, skipped},
       {"plugin notes: hooks skipped until /reload", "plugin notes: hooks skipped until /reload"}},
      {"a healthy lane", {healthy}, {}},
  };
  for (const Row& row : rows) {
    Session s;
    for (const std::string& e : row.events) s.event(e);
    std::vector<std::string> notes;
    for (const auto& card : s.state.cards)
      if (const auto* note = card.runtime_note()) notes.push_back(note->text);
    EXPECT_EQ(notes, row.notes) << row.name;
  }
}

TEST(Admission, MalformedKnownFrameAddsOneNoteNamingKindErrorAndPayload) {
  Session s;
  const ReduceOutcome out = s.data(
      R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"tool_call","prompt_id":"$P"}})");
  EXPECT_EQ(out, ReduceOutcome::changed());
  ASSERT_EQ(s.state.cards.size(), 1u);
  const auto* note = s.last_note();
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->event_type, NoteKind::malformed_frame);
  EXPECT_TRUE(note->text.starts_with("Malformed known SSE frame tool_call: ")) << note->text;
  EXPECT_NE(note->text.find("; payload: {"), std::string::npos) << note->text;
  EXPECT_NE(note->text.find("\"prompt_id\":\"$P\""), std::string::npos) << note->text;
}

TEST(Admission, HugeMalformedPayloadIsCutAtTwoThousandCharacters) {
  Session s;
  const std::string pad(16u << 20, 'x');
  s.data(R"({"seq":1,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"tool_call","pad":")" +
         pad + "\"}}");
  const auto* note = s.last_note();
  ASSERT_NE(note, nullptr);
  const std::string_view text = note->text;
  const auto payload = text.substr(text.find("; payload: ") + 11);
  EXPECT_TRUE(payload.ends_with("…"));
  EXPECT_EQ(payload.size(), 2000u + std::string_view("…").size());
}

TEST(Admission, MalformedTextCutsByCharactersNotBytes) {
  const std::string payload = std::string(1999, 'a') + "éé";
  const std::string text = malformed_frame_text("k", "e", payload);
  EXPECT_TRUE(text.ends_with(std::string(1999, 'a') + "é…")) << text.substr(text.size() - 10);
  EXPECT_EQ(malformed_frame_text("k", "e", "{}"), "Malformed known SSE frame k: e; payload: {}");
}

TEST(Admission, DiscontinuityAddsGapNoteAndAsksForHistory) {
  for (const bool as_event : {false, true}) {
    Session s;
    const ReduceOutcome out =
        as_event ? s.data(R"({"seq":null,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"stream_discontinuity","missed":7}})")
                 : apply_client_event(s.state, client::SseEvent{client::SseEvent::Discontinuity{7}}, s.tick());
    EXPECT_TRUE(out.redraw && out.conversation_changed && out.refresh_history);
    ASSERT_NE(s.last_note(), nullptr);
    EXPECT_EQ(s.last_note()->text, "SSE stream gap detected; 7 event(s) were missed.");
  }
}

TEST(Admission, ActivityIsStampedForMainSessionEventsOfTheCurrentPrompt) {
  struct Row {
    const char* name;
    bool prompt_current;
    std::string event;
    bool stamps;
  };
  const std::vector<Row> rows = {
      {"heartbeat", true, R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})", false},
      {"main tool_call", true, R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n"})", true},
      {"sub-agent tool_call", true, R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n","subagent_handle":"h"})", false},
      {"no prompt current", false, R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n"})", false},
  };
  for (const Row& r : rows) {
    Session s;
    if (r.prompt_current) s.accept(kP1, "p");
    const auto before = s.state.last_turn_activity_at;
    s.event(r.event);
    if (r.stamps) {
      EXPECT_EQ(s.state.last_turn_activity_at, s.now) << r.name;
    } else {
      EXPECT_EQ(s.state.last_turn_activity_at, before) << r.name;
    }
  }
}

// --- Turn arm ------------------------------------------------------------------------------------

TEST(TurnArm, QueuedInputTwiceQueuesOneEntryAndDequeueRemovesIt) {
  Session s;
  const std::string queued =
      R"({"type":"pending_turn_input_queued","item_id":"$Q","admission_prompt_id":"$P","content":"next","queue_revision":1})";
  s.event(queued);
  s.event(queued);
  ASSERT_EQ(s.state.queued_turn_inputs.size(), 1u);
  EXPECT_EQ(s.state.queued_turn_inputs[0].content, "next");
  s.event(R"({"type":"pending_turn_input_dequeued","item_id":"$Q","queue_revision":2})");
  EXPECT_TRUE(s.state.queued_turn_inputs.empty());
}

TEST(TurnArm, DrainedInputBecomesTheAcceptedPrompt) {
  Session s;
  s.event(R"({"type":"pending_turn_input_queued","item_id":"$Q","admission_prompt_id":"$P","content":"next","queue_revision":1})");
  s.event(R"({"type":"pending_turn_input_drained","item_ids":["$Q"],"admission_prompt_ids":["$P"],"final_prompt_id":"$P2","queue_revision":2,"content":"run <ostrawind-ref type=\"skill\" name=\"deploy\"/>","raw_history_index":4,"resolved_references":[]})");
  EXPECT_TRUE(s.state.queued_turn_inputs.empty());
  EXPECT_EQ(s.state.current_prompt_id, prompt(testing::kP2));
  EXPECT_EQ(dump_cards(s.state), "UserPrompt P1 UserPrompt(\"run @skill:deploy\")\ntimer P1 running\n");
}

TEST(TurnArm, LateProviderErrorIsReportedOncePerPrompt) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"message_complete","prompt_id":"$P"})");
  const std::string error = R"({"type":"model_error","prompt_id":"$P","error":{"type":"other","code":"c","message":"boom"}})";
  EXPECT_TRUE(s.event(error).empty());
  EXPECT_TRUE(s.event(error).empty());
  std::size_t late = 0;
  for (const auto& c : s.state.cards) {
    if (const auto* n = c.runtime_note(); n && n->text.starts_with("Late provider error: ")) ++late;
  }
  EXPECT_EQ(late, 1u);
}

TEST(TurnArm, ModelErrorOfTheCurrentTurnClosesItWithAnErrorCard) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"message_start","prompt_id":"$P"})");
  const ReduceOutcome out =
      s.event(R"({"type":"model_error","prompt_id":"$P","error":{"type":"other","code":"c","message":"boom"}})");
  EXPECT_TRUE(out.redraw && out.conversation_changed && out.refresh_state);
  EXPECT_EQ(out.window_title, (WindowTitleTransition{WindowTitleTransition::Failed{0}}));
  ASSERT_EQ(out.animations.size(), 1u);
  EXPECT_EQ(out.animations[0].card_index, s.state.cards.size() - 1);
  EXPECT_EQ(s.state.cards.back().kind(), EntryKind::AssistantError);
  EXPECT_FALSE(s.state.current_prompt_id);
  EXPECT_FALSE(s.state.prompt_busy);
  EXPECT_TRUE(s.state.released_prompt_ids.contains(prompt(kP1)));
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::failed);
}

TEST(TurnArm, CancelKeepsStreamedTextAndAddsNothingBeforeOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> streamed;
    std::string expected_cards;
    bool conversation_changed;
  };
  const std::vector<Row> rows = {
      {"after text",
       {R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})",
        R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":"partial"}})"},
       "UserPrompt P1 UserPrompt(\"p\")\nAssistantMessage P1 text:\"partial\"\ntimer P1 cancelled\n",
       true},
      {"before any output", {}, "UserPrompt P1 UserPrompt(\"p\")\ntimer P1 cancelled\n", false},
      {"only an empty text block",
       {R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})"},
       "UserPrompt P1 UserPrompt(\"p\")\ntimer P1 cancelled\n",
       false},
      {"a tool use without input",
       {R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"tool_use","id":"c","name":"shell_exec"}})"},
       "UserPrompt P1 UserPrompt(\"p\")\nAssistantMessage P1 tool_use:shell_exec {}\ntimer P1 cancelled\n",
       true},
  };
  for (const Row& r : rows) {
    Session s;
    s.accept(kP1, "p");
    for (const auto& e : r.streamed) s.event(e);
    const ReduceOutcome out = s.event(R"({"type":"turn_cancelled","prompt_id":"$P","reason":"user_cancelled"})");
    EXPECT_EQ(dump_cards(s.state), r.expected_cards) << r.name;
    EXPECT_EQ(out.conversation_changed, r.conversation_changed) << r.name;
    EXPECT_TRUE(out.redraw && out.refresh_state) << r.name;
    EXPECT_EQ(out.window_title, (WindowTitleTransition{WindowTitleTransition::Idle{}})) << r.name;
    EXPECT_FALSE(s.state.current_turn) << r.name;
    EXPECT_FALSE(s.state.prompt_busy) << r.name;
    EXPECT_EQ(s.state.last_turn_outcome, TurnOutcomeKind::cancelled) << r.name;
    // A late chunk never reopens the turn.
    s.event(R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":"late"}})");
    EXPECT_FALSE(s.state.current_turn) << r.name;
  }
}

TEST(TurnArm, SessionStateChangedDomains) {
  struct Row {
    std::string domains;
    bool refresh_state, refresh_history;
  };
  const std::vector<Row> rows = {
      {R"(["todos","conversation_updates"])", true, false},
      {R"(["flags"])", true, true},
      {R"(["todos","brand_new"])", true, true},
      {R"(["brand_new","goals"])", false, false},
      {R"([])", false, false},
  };
  for (const Row& r : rows) {
    Session s;
    const ReduceOutcome out = s.event(R"({"type":"session_state_changed","domains":)" + r.domains + "}");
    EXPECT_EQ(out.refresh_state, r.refresh_state) << r.domains;
    EXPECT_EQ(out.refresh_history, r.refresh_history) << r.domains;
    EXPECT_EQ(out.redraw, r.refresh_state) << r.domains;
  }
}

TEST(TurnArm, TitleSources) {
  struct Row {
    const char* source;
    bool flash, note;
  };
  for (const Row& r : std::vector<Row>{{"operator", false, false}, {"inferred", true, false}, {"fallback", true, true}}) {
    Session s;
    const ReduceOutcome out =
        s.event(std::string(R"({"type":"session_title_changed","title":"Fix the build","source":")") + r.source + "\"}");
    EXPECT_EQ(out.window_title, (WindowTitleTransition{WindowTitleTransition::LiveTitle{"Fix the build", true}})) << r.source;
    EXPECT_EQ(s.state.status_flash.has_value(), r.flash) << r.source;
    if (r.flash) {
      EXPECT_EQ(s.state.status_flash->text, "Title changed to 'Fix the build'. Use /title to override.");
    }
    EXPECT_EQ(s.state.cards.size(), r.note ? 1u : 0u) << r.source;
    if (r.note) {
      EXPECT_EQ(s.last_note()->text,
                "Mini model unavailable for title inference. Fallback title: \"Fix the build\". Use /title to override.");
    }
  }
}

TEST(TurnArm, ContextClearPastedImagePlurals) {
  for (const auto& [n, flash] : std::vector<std::pair<std::size_t, std::string>>{
           {0, ""}, {1, "1 pasted image removed by context clear"}, {3, "3 pasted images removed by context clear"}}) {
    Session s;
    s.state.pasted_images.resize(n);
    const ReduceOutcome out = s.event(R"({"type":"context_cleared","facet":"code"})");
    EXPECT_EQ(s.state.status_flash ? s.state.status_flash->text : "", flash) << n;
    EXPECT_TRUE(s.state.pasted_images.empty());
    EXPECT_TRUE(out.refresh_history && out.refresh_state && out.conversation_changed);
    EXPECT_EQ(s.state.cards.back().kind(), EntryKind::ContextClear);
  }
}

TEST(TurnArm, ContextClearEndsTheTurnAndAddsOneClearCard) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"context_cleared","facet":"code"})");
  s.event(R"({"type":"context_cleared","facet":"code"})");
  EXPECT_EQ(dump_cards(s.state), "UserPrompt P1 UserPrompt(\"p\")\nContextClear - ContextClear(\"\")\ntimer P1 completed\n");
  EXPECT_FALSE(s.state.current_prompt_id);
  EXPECT_TRUE(s.state.released_prompt_ids.contains(prompt(kP1)));
}

// Every exact text the turn arm writes, one row per situation.
TEST(TurnArm, Texts) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::string note;   // the newest note's text, when it should be one
    std::string flash;  // the flash's text, when it should be one
  };
  const std::vector<Row> rows = {
      {"harness error", {R"({"type":"harness_error","prompt_id":"$P","reason":"tool loop broke"})"}, "Harness error: tool loop broke", ""},
      {"sub-agent provider error",
       {R"({"type":"model_error","prompt_id":"$P","error":{"type":"other","code":"c","message":"m"},"subagent_handle":"h1"})"},
       "subagent 'h1' hit a provider error: ",
       ""},
      {"sub-agent harness error",
       {R"({"type":"harness_error","prompt_id":"$P","reason":"r","subagent_handle":"h1"})"},
       "subagent 'h1' hit a harness error: r",
       ""},
      {"unresolved references",
       {R"({"type":"pending_turn_input_discarded","item_ids":["$Q"],"queue_revision":1,"reason":"x","reason_code":"reference_resolution_failed","content":"do it","missing_references":[{"kind":"skill","name":"deploy"},{"kind":"file","name":"a.txt"}]})"},
       "",
       "Queued prompt was not sent; unresolved reference(s): deploy, a.txt"},
      {"unresolved reference, none named",
       {R"({"type":"pending_turn_input_discarded","item_ids":["$Q"],"queue_revision":1,"reason":"x","reason_code":"reference_resolution_failed"})"},
       "",
       "Queued prompt was not sent because a reference could not be resolved."},
      {"ambiguous skill",
       {R"({"type":"pending_turn_input_discarded","item_ids":["$Q"],"queue_revision":1,"reason":"Skill 'x' is ambiguous","reason_code":"ambiguous_skill_ref"})"},
       "",
       "Skill 'x' is ambiguous"},
      {"facet switch", {R"({"type":"facet_switch","from_facet":"plan","to_facet":"code"})"}, "Facet switched from plan to code.", ""},
      {"model switch",
       {R"({"type":"model_switch","from_model":"a","from_reasoning_effort":"low","to_model":"b","recommend_autonomous_mode":true})"},
       "Model switched\n  from: a(low)\n  to: b",
       "With this model, Ostrawind strongly recommends autonomous permission mode with a smart mini model."},
      {"monitor switch",
       {R"({"type":"permission_monitor_switch","from_monitor":{"type":"standard"},"to_monitor":{"type":"bypass_plus"}})"},
       "",
       "Permission monitor switched from standard to bypass+."},
      {"rewind with a re-ask",
       {R"({"type":"session_rewound","rewound_to_index":3,"rewound_to_prompt_id":"$P","reask_submitted_call_id":"c9"})"},
       "Re-asking the discarded question — submitted for the next turn",
       ""},
      {"cache miss",
       {R"({"type":"message_start","prompt_id":"$P"})",
        R"({"type":"message_complete","prompt_id":"$P","cache_miss_alert":{"occupancy_tokens":12345}})"},
       "",
       "Cache miss: 12,345 tokens reprocessed."},
  };
  for (const Row& r : rows) {
    Session s;
    for (const auto& e : r.events) s.event(e);
    if (!r.note.empty()) {
      ASSERT_NE(s.last_note(), nullptr) << r.name;
      EXPECT_TRUE(s.last_note()->text.starts_with(r.note)) << r.name << ": " << s.last_note()->text;
    }
    if (!r.flash.empty()) {
      ASSERT_TRUE(s.state.status_flash) << r.name;
      EXPECT_EQ(s.state.status_flash->text, r.flash) << r.name;
    }
  }
}

// A monitor switch leaves no card: the rebuilt conversation could not show it again.
TEST(TurnArm, AMonitorSwitchAddsNoCard) {
  Session s;
  s.event(R"({"type":"permission_monitor_switch","from_monitor":{"type":"standard"},"to_monitor":{"type":"bypass"}})");
  EXPECT_TRUE(s.state.cards.empty()) << dump_cards(s.state);
  EXPECT_EQ(s.state.permission_monitor.v.index(), 1u);
}

TEST(TurnArm, DiscardedPromptIsRestoredOnlyIntoAnEmptyEditor) {
  const std::string discarded =
      R"({"type":"pending_turn_input_discarded","item_ids":["$Q"],"queue_revision":1,"reason":"x","reason_code":"reference_resolution_failed","content":"use <ostrawind-ref type=\"skill\" name=\"deploy\"/> now"})";
  Session s;
  s.event(discarded);
  EXPECT_EQ(s.state.prompt_input.text(), "use @skill:deploy now");
  Session typing;
  typing.state.prompt_input.replace_with("draft");
  typing.event(discarded);
  EXPECT_EQ(typing.state.prompt_input.text(), "draft");
}

TEST(TurnArm, SupersededTimerHandsItsStartOver) {
  Session s;
  s.accept(kP1, "p");
  const rt::Instant start = s.state.turn_timers.at(prompt(kP1)).started_at;
  s.event(R"({"type":"turn_outcome_v1","prompt_id":"$P","outcome":"completed","ended_at":"2026-01-01T00:00:00Z","superseded_by":"$P2"})");
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::superseded);
  EXPECT_EQ(s.state.turn_timers.at(prompt(testing::kP2)).started_at, start);
  EXPECT_TRUE(s.state.turn_outcomes.contains(prompt(kP1)));
  const std::uint64_t rev = s.state.view_revision;
  s.event(R"({"type":"turn_outcome_v1","prompt_id":"$P2","outcome":"completed","ended_at":"2026-01-01T00:00:00Z"})");
  const std::uint64_t rev2 = s.state.view_revision;
  s.event(R"({"type":"turn_outcome_v1","prompt_id":"$P2","outcome":"completed","ended_at":"2026-01-01T00:00:00Z"})");
  EXPECT_GT(rev2, rev);
  EXPECT_EQ(s.state.view_revision, rev2);  // an equal record changes nothing
}

TEST(TurnArm, SessionIdleOnlyRetitles) {
  Session s;
  const ReduceOutcome out = s.event(R"({"type":"session_idle","prompt_id":"$P"})");
  ReduceOutcome expected;
  expected.window_title = WindowTitleTransition{WindowTitleTransition::TurnFinished{prompt(kP1)}};
  EXPECT_EQ(out, expected);
}

// --- Bad input -------------------------------------------------------------------------------------

TEST(BadInput, HugeValidToolResultLandsInOneCard) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c1","name":"shell_exec","input":{"command":"cat big"}})");
  const std::string big(16u << 20, 'y');
  auto item = client::parse_sse_event(testing::subst(
      R"({"seq":9,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"tool_result","prompt_id":"$P","call_id":"c1","content":")" +
      big + "\"}}"));
  ASSERT_TRUE(item);
  const std::size_t before = mallinfo2().uordblks;
  apply_client_event(s.state, *item, s.tick());
  const std::size_t grown = mallinfo2().uordblks - before;
  ASSERT_EQ(s.state.cards.back().kind(), EntryKind::ToolResult);
  EXPECT_EQ(s.state.cards.back().get_if<entry::ToolResult>()->output.size(), big.size());
  // The card holds the one copy the reducer makes; the state's result index keeps a second
  // (its summary). Nothing else copies it.
  EXPECT_LT(grown, 2 * big.size() + (1u << 20));
}

}  // namespace
}  // namespace ow::cli::tui

#include <gtest/gtest.h>

#include "base/record/api.hpp"

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;

const std::string& text_of(const AppState& s, std::size_t i) { return s.cards.at(i).runtime_note()->text; }

TEST(CardTexts, ExactTexts) {
  core::ReloadResponse failed;
  failed.failed = {core::ReloadSubsystem::plugins, core::ReloadSubsystem::mcp, core::ReloadSubsystem::context_files};
  const std::string s48(48, 'a');
  TuiTransportError dependents{TuiTransportError::Kind::todo_has_dependents, "refused", {"3", "7"}};
  TuiTransportError unreachable{TuiTransportError::Kind::transport, "connection refused", {}};
  struct Row {
    std::string got, expected;
  };
  const std::vector<Row> rows = {
      {reload_queued_flash(t0()).text, "Daemon reload queued until the current turn completes"},
      {reload_completed_flash({}, t0()).text, "Daemon reloaded"},
      {reload_completed_flash(failed, t0()).text, "Reloaded with failures: context files, MCP servers, Plugins"},
      {format_stream_gap(3), "SSE stream gap detected; 3 event(s) were missed."},
      {format_stream_error("boom", 1), "SSE stream error: boom"},
      {format_stream_error("boom", 2), "SSE stream error: boom (×2)"},
      {format_mcp_connected("docs", false, 4, 1), "MCP docs connected · stdio · 4 tool(s) · 1 resource(s)"},
      {format_mcp_disconnected("docs", true, "closed"), "MCP docs disconnected · http · closed"},
      {format_mcp_disconnected("docs", true, "io error: broken pipe"),
       "MCP docs disconnected · http · io error\nServer: docs\nTransport: http\nReason: io error: broken pipe"},
      {format_mcp_reconnecting("docs", false, 2, 1500), "MCP docs reconnecting · stdio · attempt 2 · retry in 1500ms"},
      {format_mcp_reconnecting("docs", false, 2, 2000), "MCP docs reconnecting · stdio · attempt 2 · retry in 2s"},
      {format_mcp_disabled("docs", false, "too many failures"),
       "MCP docs disabled · stdio · too many failures\nUse /mcp docs enable to resume connecting"},
      {format_notifications_pending(2), "2 notification(s) pending: "},
      {format_provider_error("overloaded", "try later"), "overloaded\n\ntry later"},
      {format_provider_error("overloaded", std::nullopt), "overloaded"},
      {shorten_first_line("  " + s48 + "  \nsecond"), s48},
      {shorten_first_line(s48 + "b"), s48 + "..."},
      // Characters, not bytes.
      {shorten_first_line(std::string(47, 'x') + "\u00e9"), std::string(47, 'x') + "\u00e9"},
      {shorten_first_line(std::string(48, 'x') + "\u00e9"), std::string(48, 'x') + "..."},
      {reason_head("  no colon here "), "no colon here"},
      {todo_delete_error_message(dependents), "Todo has dependents: 3, 7"},
      {todo_delete_error_message({TuiTransportError::Kind::other, "gone", {}}), "gone"},
      {prompt_submission_error_message(unreachable), "daemon unreachable"},
      {prompt_submission_error_message({TuiTransportError::Kind::other, "HTTP 500", {}}), "HTTP 500"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected);
  EXPECT_FALSE(switch_error_message({TuiTransportError::Kind::unchanged, "unchanged", {}}).has_value());
  EXPECT_EQ(switch_error_message({TuiTransportError::Kind::other, "bad model", {}}), "bad model");
}

TEST(CardTexts, FlashLevelsAndLifetime) {
  core::ReloadResponse failed;
  failed.failed = {core::ReloadSubsystem::hooks};
  EXPECT_EQ(reload_queued_flash(t0()), (Flash{"Daemon reload queued until the current turn completes",
                                             t0() + std::chrono::seconds(4), FlashLevel::info}));
  EXPECT_EQ(reload_completed_flash({}, t0()).level, FlashLevel::success);
  EXPECT_EQ(reload_completed_flash({}, t0()).expires_at, t0() + std::chrono::seconds(4));
  EXPECT_EQ(reload_completed_flash(failed, t0()).level, FlashLevel::warning);
}

TEST(CardPushes, RuntimeNotesKeepTheTablesInStep) {
  AppState s = fresh();
  for (int i = 0; i < 5; ++i) push_runtime_note(s, NoteKind::notice, "n" + std::to_string(i));
  EXPECT_EQ(s.cards.size(), 5u);
  EXPECT_EQ(s.cards.metas().size(), 5u);
  EXPECT_EQ(s.cards.ids().size(), 5u);
  EXPECT_EQ(s.cards.history_items().size(), 5u);
  EXPECT_EQ(s.cards_revision, 5u);
  EXPECT_EQ(s.view_revision, 5u);
}

TEST(CardPushes, AHugeNoteIsMovedIntoItsCard) {
  AppState s = fresh();
  std::string text(16 << 20, 'x');
  const char* buffer = text.data();
  push_runtime_note(s, NoteKind::notice, std::move(text));
  EXPECT_EQ(text_of(s, 0).data(), buffer);
  EXPECT_EQ(text_of(s, 0).size(), std::size_t{16} << 20);
}

TEST(CardPushes, IdenticalStreamErrorsCollapse) {
  AppState s = fresh();
  EXPECT_TRUE(push_or_update_stream_error_note(s, "reset"));
  EXPECT_FALSE(push_or_update_stream_error_note(s, "reset"));
  ASSERT_EQ(s.cards.size(), 1u);
  EXPECT_EQ(text_of(s, 0), "SSE stream error: reset (×2)");

  push_runtime_note(s, NoteKind::notice, "between");
  EXPECT_TRUE(push_or_update_stream_error_note(s, "reset"));
  ASSERT_EQ(s.cards.size(), 3u);
  EXPECT_EQ(text_of(s, 2), "SSE stream error: reset");

  EXPECT_TRUE(push_or_update_stream_error_note(s, "other"));
  EXPECT_EQ(s.cards.size(), 4u);

  // A note whose text was changed elsewhere is left alone.
  s.cards.back().get_if<entry::SystemEvent>()->text = "edited";
  EXPECT_FALSE(push_or_update_stream_error_note(s, "other"));
  EXPECT_EQ(text_of(s, 3), "edited");
  EXPECT_TRUE(s.check_invariants().empty());
}

TEST(CardPushes, McpStatusNoteKeepsTwentyLines) {
  AppState s = fresh();
  for (int i = 1; i <= 21; ++i) {
    const bool first = push_or_update_mcp_status_note(s, "docs", NoteKind::mcp_reconnecting,
                                                      format_mcp_reconnecting("docs", false, i, 1000), "line " + std::to_string(i));
    EXPECT_EQ(first, i == 1);
  }
  ASSERT_EQ(s.cards.size(), 1u);
  const std::string& text = text_of(s, 0);
  EXPECT_TRUE(text.starts_with("MCP docs reconnecting · stdio · attempt 21 · retry in 1s · ×21\n(+1 earlier)\nline 2\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\nline 21")) << text;
  EXPECT_EQ(s.card_lookaside.at("docs").lines.size(), 20u);

  // The note takes the kind of the newest status; another server gets its own note.
  push_or_update_mcp_status_note(s, "docs", NoteKind::mcp_connected, format_mcp_connected("docs", false, 1, 0), "up");
  EXPECT_EQ(s.cards[0].runtime_note()->event_type, NoteKind::mcp_connected);
  EXPECT_TRUE(push_or_update_mcp_status_note(s, "web", NoteKind::mcp_connected, "MCP web connected", "up"));
  EXPECT_EQ(s.cards.size(), 2u);
  EXPECT_EQ(find_mcp_status_note(s, "web"), (McpNoteRef{1, NoteKind::mcp_connected}));
  EXPECT_FALSE(find_mcp_status_note(s, "absent").has_value());
}

TEST(CardPushes, PromptAcceptance) {
  AppState s = fresh();
  s.active_model = "m";
  s.active_facet = "code";
  s.busy_watchdog.emplace(pid(9), t0());
  s.released_prompt_ids.insert(pid(1));
  s.esc_rewind_deadline = t0();
  EXPECT_TRUE(apply_prompt_accepted_at(s, "hello", pid(1), {{"a.png", "image", "r"}}, at_ms(10), utc(5)));
  EXPECT_EQ(s.current_prompt_id, pid(1));
  EXPECT_EQ(s.accepted_prompt, pid(1));
  EXPECT_TRUE(s.prompt_busy);
  EXPECT_FALSE(s.busy_watchdog.has_value());
  EXPECT_FALSE(s.released_prompt_ids.contains(pid(1)));
  EXPECT_FALSE(s.esc_rewind_deadline.has_value());
  EXPECT_EQ(s.prompt_accepted_at, at_ms(10));
  ASSERT_TRUE(s.current_turn.has_value());
  EXPECT_EQ(s.current_turn->prompt_id, pid(1));
  EXPECT_EQ(s.turn_timers.at(pid(1)).started_at, at_ms(10));
  ASSERT_EQ(s.cards.size(), 1u);
  EXPECT_EQ(s.cards[0], ConversationEntry(entry::UserPrompt{"hello"}));
  EXPECT_EQ(s.cards.meta(0), (CardMeta{"code", "m"}));
  EXPECT_EQ(s.cards.id(0), pid(1).uuid());
  EXPECT_EQ(s.cards.find(pid(1).uuid()), 0u);
  EXPECT_EQ(s.first_seen_at_by_id.at(pid(1).uuid()), utc(5));
  EXPECT_TRUE(s.prompt_attachment_fingerprints.contains(pid(1)));

  // The fingerprint follows the attachments, and a second card of the prompt keeps the
  // first position and first-seen time.
  const std::uint64_t fingerprint = s.prompt_attachment_fingerprints.at(pid(1));
  s.prompt_attachments[pid(1)][0].label = "b.png";
  update_attachment_fingerprint(s, pid(1));
  EXPECT_NE(s.prompt_attachment_fingerprints.at(pid(1)), fingerprint);
  push_prompt_card(s, pid(1), entry::AssistantError{"failed"}, utc(6));
  EXPECT_EQ(s.cards.find(pid(1).uuid()), 0u);
  EXPECT_EQ(s.first_seen_at_by_id.at(pid(1).uuid()), utc(5));
  s.prompt_attachments.erase(pid(1));
  update_attachment_fingerprint(s, pid(1));
  EXPECT_FALSE(s.prompt_attachment_fingerprints.contains(pid(1)));
  EXPECT_TRUE(s.check_invariants().empty());
  EXPECT_TRUE(append_accepted_prompt_to_history(s, "hello"));
  EXPECT_EQ(s.prompt_history.entries().size(), 1u);
}

TEST(CardPushes, IdentityPushesAndLookups) {
  AppState s = fresh();
  push_card_with_identity(s, {"item-1", 4}, entry::ToolCall{"c1", "subagent", R"({"subagent_type":"scout","prompt":"look"})"},
                          {});
  push_card_with_identity_and_id(s, {"item-2", 5}, pid(2), entry::ToolResult{"c1", "done", "detail", std::nullopt, true},
                                 {}, utc(1));
  EXPECT_EQ(s.cards.history_item(0), (HistoryItemIdentity{"item-1", 4}));
  EXPECT_FALSE(s.cards.id(0).has_value());
  EXPECT_EQ(s.cards.id(1), pid(2).uuid());
  EXPECT_EQ(s.tool_results_by_call_id.at("c1").position, 1u);
  EXPECT_TRUE(push_subagent_card(s, entry::SubagentSpawn{"h1", "scout", "m", "t1"}, "h1", "t1", false));
  EXPECT_FALSE(push_subagent_card(s, entry::SubagentSpawn{"h1", "scout", "m", "t1"}, "h1", "t1", false));
  EXPECT_TRUE(push_subagent_card(s, entry::SubagentCompletion{"h1", 0, "", "t1"}, "h1", "t1", true));
  EXPECT_EQ(s.card_index_marks.at(2), "t1");
  s.rebuild_card_lookups();
  EXPECT_EQ(s.subagent_card_prompts->at(2), "look");
  EXPECT_EQ(s.tool_call_states->at("c1"), ToolCallState::failed);
  EXPECT_EQ(find_tool_result(s.cards, std::nullopt, "c1"), (ToolResultSummary{"done", "detail", true}));
  EXPECT_FALSE(find_tool_result(s.cards, 1, "c1").has_value());
  EXPECT_FALSE(find_tool_result(s.cards, 99, "c1").has_value());
  EXPECT_FALSE(find_tool_result(s.cards, SIZE_MAX, "c1").has_value());
  EXPECT_TRUE(s.check_invariants().empty());

  // Shared maps are replaced, never changed: an earlier holder keeps what it had.
  const auto held = s.tool_call_states;
  push_client_card(s, entry::ToolCall{"c2", "grep", std::nullopt});
  s.rebuild_card_lookups();
  EXPECT_FALSE(held->contains("c2"));
  EXPECT_TRUE(s.tool_call_states->contains("c2"));
}

TEST(CardPushes, PromptPushesKeepTheLookupsAsAFullRebuildWould) {
  AppState s = fresh();
  const auto check = [&](const char* step) {
    AppState rebuilt = s;
    rebuilt.rebuild_card_lookups();
    EXPECT_EQ(*s.tool_call_states, *rebuilt.tool_call_states) << step;
    EXPECT_EQ(*s.subagent_card_prompts, *rebuilt.subagent_card_prompts) << step;
  };
  push_prompt_card(s, pid(1), entry::ToolCall{"c1", "subagent", R"({"subagent_type":"scout","prompt":"old"})"}, utc(1));
  push_prompt_card(s, pid(1), entry::ToolCall{"c2", "subagent", R"({"subagent_type":"scout","prompt":"look"})"}, utc(1));
  check("calls");
  const auto held = s.tool_call_states;  // a view holding the table keeps what it had
  push_prompt_card(s, pid(1), entry::ToolResult{"c1", "ok", std::nullopt, std::nullopt, false}, utc(2));
  push_prompt_card(s, pid(1), entry::ToolResult{"zz", "no call", std::nullopt, std::nullopt, true}, utc(2));
  check("results");
  EXPECT_EQ(held->at("c1"), ToolCallState::pending);
  EXPECT_EQ(s.tool_call_states->at("c1"), ToolCallState::succeeded);
  EXPECT_TRUE(push_subagent_card(s, entry::SubagentSpawn{"h1", "scout", "m", "t1"}, "h1", "t1", false));
  EXPECT_TRUE(push_subagent_card(s, entry::SubagentSpawn{"h2", "other", "m", "t2"}, "h2", "t2", false));
  check("spawns");
  EXPECT_EQ(s.subagent_card_prompts->at(4), "look");
  push_prompt_card(s, pid(1), entry::ToolCall{"c1", "grep", std::nullopt}, utc(3));  // an id seen again is pending
  check("repeated id");
  EXPECT_TRUE(s.check_invariants().empty());
}

TEST(CardPushes, InstructionPathsJoinTheCardOfTheCurrentPrompt) {
  AppState s = fresh();
  append_loaded_instruction_path(s, "AGENTS.md");
  append_loaded_instruction_path(s, "sub/AGENTS.md");
  ASSERT_EQ(s.cards.size(), 1u);
  EXPECT_EQ(s.cards[0].get_if<entry::AgentInstructions>()->paths.size(), 2u);
  s.current_prompt_id = pid(1);
  append_loaded_instruction_path(s, "x.md");
  ASSERT_EQ(s.cards.size(), 2u);
  EXPECT_EQ(s.cards[1].get_if<entry::AgentInstructions>()->prompt_id, pid(1));
  EXPECT_TRUE(s.check_invariants().empty());
}

TEST(CardPushes, Queries) {
  EXPECT_EQ(write_plan_content({"c", "write_plan", R"({"content":"# Plan"})"}), "# Plan");
  EXPECT_FALSE(write_plan_content({"c", "write_plan", R"({"content":3})"}).has_value());
  EXPECT_FALSE(write_plan_content({"c", "write_plan", "not json"}).has_value());
  EXPECT_FALSE(write_plan_content({"c", "file_write", R"({"content":"x"})"}).has_value());
  EXPECT_EQ(json_content_text(std::string(R"({"content":"a"})")), "a");
  EXPECT_FALSE(json_content_text(std::nullopt).has_value());

  const std::vector<std::string> todos = {"todos"};
  const std::vector<std::string> mixed = {"todos", "models"};
  const std::vector<std::string> none;
  EXPECT_TRUE(domains_touch_client_state(todos));
  EXPECT_FALSE(domains_touch_client_state(std::vector<std::string>{"models"}));
  EXPECT_FALSE(domains_touch_client_state(none));
  EXPECT_TRUE(domains_only_todos_or_updates(todos));
  EXPECT_FALSE(domains_only_todos_or_updates(mixed));
  EXPECT_TRUE(domains_only_todos_or_updates(none));
}

TEST(CardPushes, NewestCardIsClearMarker) {
  struct Row {
    const char* what;
    std::vector<ConversationEntry> cards;
    bool expected;
  };
  const entry::SystemReminder post_clear{"r", rl::from_json<core::SystemReminderReason>(R"({"type":"post_context_cleared"})"), "", ""};
  const entry::SystemReminder other{"r", rl::from_json<core::SystemReminderReason>(R"({"type":"todo_reminder"})"), "", ""};
  const std::vector<Row> rows = {
      {"no card", {}, false},
      {"context clear", {entry::ContextClear{}}, true},
      {"past post-clear reminders", {entry::ContextClear{}, post_clear, post_clear}, true},
      {"clear-marker note", {note(NoteKind::context_cleared, "cleared")}, true},
      {"other reminder", {entry::ContextClear{}, other}, false},
      {"other card", {entry::UserPrompt{"x"}}, false},
  };
  for (const Row& row : rows) {
    AppState s = fresh();
    for (const auto& c : row.cards) push_client_card(s, c);
    EXPECT_EQ(newest_card_is_clear_marker(s), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

// The rebuilt view reads the driver's continuation text; anything else stays a prompt card.
TEST(GoalContinuationText, ReadsTheGoalAndItsNumberFromTheDriversText) {
  const std::string driver =
      "Continue working toward the saved session goal. This is an automatic Goal Driver reiteration, not a new human "
      "instruction.\n\nGoal: Write a haiku\nGoal file: g/goal-001.md\nContinuation: 2/50\nRemaining automatic "
      "continuations after this one: 48\n\nPick up from the current conversation state.";
  const auto read = parse_goal_continuation(driver);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->summary, "Write a haiku");
  EXPECT_EQ(read->number, 2u);
  EXPECT_EQ(read->limit, std::optional<std::uint64_t>(50));
  EXPECT_EQ(goal_continuation_card("g1", *read).status, "Goal reiterated (continuation 2 of 50):");

  const struct {
    const char* name;
    std::string text;
  } others[] = {
      {"a resume", "The saved session goal was resumed at the operator's request.\n\nGoal: x\nContinuation: 1/2"},
      {"no counter", "Continue working toward the saved session goal.\n\nGoal: x\n"},
      {"a bad counter", "Continue working toward the saved session goal.\n\nGoal: x\nContinuation: two/3\n"},
      {"no goal", "Continue working toward the saved session goal.\nContinuation: 1/3\n"},
  };
  for (const auto& other : others) EXPECT_FALSE(parse_goal_continuation(other.text)) << other.name;
}

}  // namespace
}  // namespace ow::cli::tui

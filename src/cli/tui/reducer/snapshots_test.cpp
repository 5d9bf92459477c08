// The snapshot rows. They hold for the least forms built now and must keep holding when the
// full snapshot reducers replace them.
#include "cli/tui/reducer/snapshots.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/reducer/recording.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::kP1;
using testing::kP2;
using testing::prompt;
using testing::Session;
using testing::subst;

core::SessionStateSnapshot state_snapshot(std::string_view extra = "") {
  std::string text = R"({"session_title":"t","todos":[],"flags":[],"env":{},"active_facet":"code","plugin_config":null)";
  if (!extra.empty()) text += "," + std::string(extra);
  text += "}";
  auto parsed = rl::try_from_json<core::SessionStateSnapshot>(subst(text));
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : core::SessionStateSnapshot{};
}

core::SessionHistorySnapshot history(std::vector<std::string> items) {
  std::string text = R"({"session_id":"0k3a9z-amber","history_revision":4,"total_projected_items":0,"offset":0,"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ",";
    text += subst(items[i]);
  }
  text += "]}";
  auto parsed = rl::try_from_json<core::SessionHistorySnapshot>(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : core::SessionHistorySnapshot{};
}

std::string meta(int i) {
  return fmt::format(R"("projected_index":{},"raw_history_index":{},"item_id":"raw:{}")", i, i, i);
}

std::string selection_json(std::string to, std::optional<std::string> from = std::nullopt) {
  core::ResolvedSelectionSnapshotV1 s;
  s.to_model = std::move(to);
  s.from_model = std::move(from);
  return rl::to_json(s);
}

TEST(StateSnapshot, TitleAppliedDefaultsToTrue) {
  Session s;
  apply_state_snapshot(s.state, state_snapshot(), s.now);
  EXPECT_TRUE(s.state.session_title.applied);
  apply_state_snapshot(s.state, state_snapshot(R"("title_applied":false)"), s.now);
  EXPECT_FALSE(s.state.session_title.applied);
}

TEST(StateSnapshot, FlaggedFilesAreMirrored) {
  Session s;
  core::SessionStateSnapshot snap = state_snapshot();
  snap.flags = {{"a.rs", core::FlagMode::included}, {"/b", core::FlagMode::referenced}};
  apply_state_snapshot(s.state, snap, s.now);
  ASSERT_EQ(s.state.flagged_files.size(), 2u);
  EXPECT_EQ(s.state.flagged_files[1].path, "/b");
  EXPECT_EQ(s.state.flagged_files[1].mode, core::FlagMode::referenced);
  apply_state_snapshot(s.state, state_snapshot(), s.now);
  EXPECT_TRUE(s.state.flagged_files.empty());
}

TEST(StateSnapshot, PendingInterrogatives) {
  const std::string ask =
      R"("pending_interrogatives":[{"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q","payload":{"questions":[]}}])";
  Session s;
  apply_state_snapshot(s.state, state_snapshot(ask), s.now);
  apply_state_snapshot(s.state, state_snapshot(ask), s.now);
  ASSERT_TRUE(s.state.pending_interrogative);
  EXPECT_EQ(s.state.pending_interrogative->question, "Answer the question.");
  EXPECT_TRUE(s.state.queued_interrogatives.empty());

  Session released;
  released.state.released_prompt_ids.insert(prompt(kP1));
  apply_state_snapshot(released.state, state_snapshot(ask), released.now);
  EXPECT_FALSE(released.state.pending_interrogative);
  const std::string from_subagent =
      R"("pending_interrogatives":[{"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q","payload":{"questions":[]},"subagent_handle":"h"}])";
  apply_state_snapshot(released.state, state_snapshot(from_subagent), released.now);
  EXPECT_TRUE(released.state.pending_interrogative);
}

TEST(StateSnapshot, TurnNotInFlight) {
  Session s;
  s.accept(kP1, "p");
  ReduceOutcome out = apply_state_snapshot(s.state, state_snapshot(), s.now);
  EXPECT_EQ(s.state.current_prompt_id, prompt(kP1));  // the timer still runs: the local turn stays
  ASSERT_TRUE(s.state.busy_watchdog);
  const auto armed = s.state.busy_watchdog->second;
  apply_state_snapshot(s.state, state_snapshot(), s.now + std::chrono::seconds(1));
  EXPECT_EQ(s.state.busy_watchdog->second, armed);  // armed once
  EXPECT_FALSE(out.local_turn_cleared);

  s.state.turn_timers.at(prompt(kP1)).ended_at = s.now;
  s.state.turn_timers.at(prompt(kP1)).state = TurnTimerState::completed;
  out = apply_state_snapshot(s.state, state_snapshot(), s.now);
  EXPECT_TRUE(out.local_turn_cleared);
  EXPECT_FALSE(s.state.current_prompt_id);
  EXPECT_FALSE(s.state.current_turn);
}

TEST(StateSnapshot, PausedGoalAddsOneCard) {
  const std::string goal =
      R"("current_goal":{"id":"g1","lifecycle":"paused","summary":"s","file":{"path":"/g.md","display_path":"g.md"},"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-02T00:00:00Z","activated_at":"2025-01-01T00:00:00Z","source":"user","continuation_count":0,"agent_resume_count":0})";
  Session s;
  apply_state_snapshot(s.state, state_snapshot(goal), s.now);
  apply_state_snapshot(s.state, state_snapshot(goal), s.now);
  ASSERT_EQ(s.state.cards.size(), 1u);
  EXPECT_EQ(s.state.cards[0].get_if<entry::GoalStatus>()->status, "Goal paused (`/goal resume` to resume):");
}

// A switch record names the model it left; one that kept the model (two facets routed to the
// same model) was not announced live and adds no card in the rebuild either.
TEST(HistorySnapshot, ModelSwitchNotesNameTheModelLeftAndSkipNoChange) {
  Session s;
  const auto item = [](int i, const std::string& selection) {
    return R"({"type":"model_switch_v2",)" + meta(i) + R"(,"selection":)" + selection + R"(,"emitted_at":"2026-01-01T00:00:00Z"})";
  };
  apply_history_snapshot(s.state, history({item(0, selection_json("m0", "m0")), item(1, selection_json("m1", "m0")),
                                           item(2, selection_json("m1", "m1"))}));
  EXPECT_EQ(dump_cards(s.state), "SystemEvent - note=4 \"Model switched\\n  from: m0\\n  to: m1\"\n");
}

TEST(HistorySnapshot, ItemsBecomeCards) {
  Session s;
  s.state.active_model = "m0";
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n"})");  // replaced by the rebuild
  const ReduceOutcome out = apply_history_snapshot(
      s.state,
      history({R"({"type":"user",)" + meta(0) + R"(,"prompt_id":"$P","content":"hi","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"assistant",)" + meta(1) +
                   R"(,"prompt_id":"$P","blocks":[{"type":"text","text":"Hello"}],"emitted_at":"2026-01-01T00:00:00Z",)"
                   R"("thinking_run_durations":[{"first_block_index":0,"duration_ms":7},{"first_block_index":2,"duration_ms":3}]})",
               R"({"type":"model_switch_v1",)" + meta(2) + R"(,"selection":)" + selection_json("m1") +
                   R"(,"emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"user",)" + meta(3) + R"(,"prompt_id":"$P2","content":"ls","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"assistant",)" + meta(4) +
                   R"(,"prompt_id":"$P2","blocks":[{"type":"tool_use","id":"c1","name":"shell_exec","input":{"command":"ls"}}],"emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"tool_result",)" + meta(5) +
                   R"(,"prompt_id":"$P2","call_id":"c1","content":{"text":"a.txt"},"is_error":false,"emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"mystery_item"})"}));
  EXPECT_EQ(out, ReduceOutcome::redraw_only());
  EXPECT_EQ(dump_cards(s.state),
            "UserPrompt P1 UserPrompt(\"hi\")\n"
            "AssistantMessage P1 text:\"Hello\"\n"
            "SystemEvent - note=4 \"Model switched\\n  from: initial selection\\n  to: m1\"\n"
            "UserPrompt P2 UserPrompt(\"ls\")\n"
            "ToolCall P2 shell_exec {\"command\":\"ls\"}\n"
            "ToolResult P2 error=false \"a.txt\"\n");  // owned by their turn, as live cards are
  // The response's reasoning runs are kept under its card, as the live settle keeps them.
  EXPECT_EQ(s.state.thinking_durations, (std::map<std::size_t, std::vector<std::uint64_t>>{{1, {7, 3}}}));
  EXPECT_TRUE(s.state.released_prompt_ids.contains(prompt(kP1)));
  EXPECT_EQ(s.state.current_prompt_id, prompt(testing::kP2));  // the last assistant item called a tool
  EXPECT_TRUE(s.state.prompt_busy);
  EXPECT_EQ(s.state.accepted_prompt, prompt(testing::kP2));
  EXPECT_EQ(s.state.history_revision, 4u);
  EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{});
}

TEST(PromptReferenceEntries, PicksThePromptsOwnReferencesInOrder) {
  using R = core::KnownSystemReminderReason;
  const core::PromptId p1 = prompt(kP1);
  const core::PromptId p2 = prompt(kP2);
  const std::vector<core::SystemReminderReason> reasons{
      R::SkillReference{"review", p1},
      R::SessionStart{},
      R::FileReference{"notes.txt", "file", p1},
      R::SkillReference{"old", p2},           // another prompt's
      R::SkillReferenceIndex{{"review"}},     // the index names skills but is no reference
      R::SubagentReference{"scout", std::nullopt},  // no prompt id
      R::SubagentReference{"scout", p1},
      R::FileReference{"src", "directory", p2},
      core::SystemReminderReason::unknown("future_reference"),
  };
  EXPECT_EQ(prompt_reference_entries(reasons, p1),
            (std::vector<entry::PromptReference>{{"skill", "review", std::nullopt},
                                                 {"file", "notes.txt", std::string("file")},
                                                 {"subagent", "scout", std::nullopt}}));
  EXPECT_EQ(prompt_reference_entries(reasons, p2),
            (std::vector<entry::PromptReference>{{"skill", "old", std::nullopt}, {"file", "src", std::string("directory")}}));
  EXPECT_TRUE(prompt_reference_entries(reasons, prompt("0190a5a4-0000-7000-8000-0000000000ff")).empty());
  EXPECT_TRUE(prompt_reference_entries({}, p1).empty());
}

// Each prompt rebuilt from history keeps the skills, files and sub-agents it referenced, wherever
// their reminders sit in the history; a prompt without any keeps none.
TEST(HistorySnapshot, PromptsKeepTheirOwnReferences) {
  Session s;
  const auto reminder = [](int i, std::string reason) {
    return R"({"type":"system_reminder",)" + meta(i) +
           R"(,"slug":"r","display_name":"r","body":"b","emitted_at":"2026-01-01T00:00:00Z","reason":)" + reason + "}";
  };
  apply_history_snapshot(
      s.state,
      history({reminder(0, R"({"type":"skill_reference","name":"review","prompt_id":"$P"})"),
               reminder(1, R"({"type":"file_reference","path":"notes.txt","kind":"file","prompt_id":"$P"})"),
               R"({"type":"user",)" + meta(2) + R"(,"prompt_id":"$P","content":"look","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"user",)" + meta(3) + R"(,"prompt_id":"$P2","content":"again","emitted_at":"2026-01-01T00:00:00Z"})",
               reminder(4, R"({"type":"skill_reference_index","names":["review"]})")}));
  std::vector<std::vector<entry::PromptReference>> seen;
  for (const ConversationEntry& card : s.state.cards) {
    if (const auto* p = card.get_if<entry::UserPrompt>()) seen.push_back(p->references);
  }
  EXPECT_EQ(seen, (std::vector<std::vector<entry::PromptReference>>{
                      {{"skill", "review", std::nullopt}, {"file", "notes.txt", std::string("file")}}, {}}));
}

// A local command came back after a reattach exactly as its live entry showed it.
// History holds no durations: a turn the rebuilt conversation still holds keeps its timer,
// running or ended, so a rebuild in the middle of a turn (after its compaction) neither restarts
// the clock nor loses a finished turn's time; a turn the history no longer holds drops its own.
TEST(HistorySnapshot, TurnTimersOfTheTurnsStillThereSurviveTheRebuild) {
  Session s;
  const rt::Instant started = s.now - std::chrono::seconds(30);
  s.state.turn_timers[prompt(kP1)] = TurnTimer{started, s.now, TurnTimerState::completed};
  s.state.turn_timers[prompt(testing::kP2)] = TurnTimer{started, std::nullopt, TurnTimerState::running};
  const std::string_view gone = "0190a5a4-0000-7000-8000-000000000003";
  s.state.turn_timers[prompt(gone)] = TurnTimer{started, s.now, TurnTimerState::completed};
  s.state.running_turn_timers = 1;
  apply_history_snapshot(
      s.state,
      history({R"({"type":"user",)" + meta(0) + R"(,"prompt_id":"$P","content":"hi","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"user",)" + meta(1) + R"(,"prompt_id":"$P2","content":"ls","emitted_at":"2026-01-01T00:00:00Z"})"}));
  EXPECT_EQ(s.state.turn_timers.size(), 2u);
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).started_at, started);
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).ended_at, s.now);
  EXPECT_FALSE(s.state.turn_timers.at(prompt(testing::kP2)).ended_at.has_value());
  EXPECT_FALSE(s.state.turn_timers.contains(prompt(gone))) << "rewound away";
  EXPECT_EQ(s.state.running_turn_timers, 1u);
}

TEST(HistorySnapshot, LocalCommandsComeBackAsTheirEntries) {
  Session s;
  apply_history_snapshot(
      s.state,
      history({R"({"type":"local_command",)" + meta(0) +
                   R"(,"command":"echo shared","stdout":"shared\n","stderr":"","exit_code":0,"shared_with_agent":true,)"
                   R"("prompt_id":"$P","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"local_command",)" + meta(1) +
                   R"(,"command":"sleep 9","stdout":"","stderr":"Killed\n","exit_code":null,"shared_with_agent":true,)"
                   R"("prompt_id":"$P2","emitted_at":"2026-01-01T00:00:01Z"})"}));
  const std::vector<entry::LocalCommand> expected = {{"echo shared", "shared\n", "", 0, true},
                                                     {"sleep 9", "", "Killed\n", std::nullopt, true}};
  ASSERT_EQ(s.state.cards.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto* command = s.state.cards[i].get_if<entry::LocalCommand>();
    ASSERT_TRUE(command) << i;
    EXPECT_EQ(*command, expected[i]);
  }
  EXPECT_FALSE(s.state.prompt_busy) << "a local command is no turn";
  EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{});
}

// A classifier decision comes back after a reattach as the entry the live event made.
TEST(HistorySnapshot, ClassifierDecisionsComeBackAsTheLiveEntry) {
  struct Row {
    const char* name;
    std::string fields;  // the fields the event and the history item share
    entry::PermissionClassification expected;
  };
  const std::vector<Row> rows = {
      {"a shell command is the subject",
       R"("call_id":"c1","tool_name":"shell_exec","command":"rm -rf build","outcome":"deny","risk_level":"high",)"
       R"("user_permissiveness_level":"low","explanation":"deletes the tree")",
       {"c1", 2, "rm -rf build", 2, 1, "deletes the tree", std::nullopt}},
      {"no command: the tool; no levels: n/a; a sub-agent's",
       R"("call_id":"c2","tool_name":"file_write","outcome":"unsure","subagent_handle":"helper-1")",
       {"c2", 1, "file_write", 4, 4, std::nullopt, "helper-1"}},
      {"a blank command names the tool", R"("call_id":"c3","tool_name":"shell_exec","command":"  ","outcome":"allow")",
       {"c3", 0, "shell_exec", 4, 4, std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session live;
    live.accept(kP1, "p");
    live.event(R"({"type":"classifier_decision","prompt_id":"$P",)" + row.fields + "}");
    ASSERT_FALSE(live.state.cards.empty());
    const auto* made = live.state.cards.back().get_if<entry::PermissionClassification>();
    // A sub-agent's decision goes to its sub-agent live; the history shows it with its name.
    EXPECT_EQ(made != nullptr, !row.expected.subagent);
    if (made) {
      EXPECT_EQ(*made, row.expected);
    }

    Session rebuilt;
    apply_history_snapshot(rebuilt.state,
                           history({R"({"type":"classifier_decision",)" + meta(0) + R"(,"prompt_id":"$P",)" + row.fields +
                                    R"(,"emitted_at":"2026-01-01T00:00:00Z"})"}));
    ASSERT_EQ(rebuilt.state.cards.size(), 1u);
    const auto* back = rebuilt.state.cards[0].get_if<entry::PermissionClassification>();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, row.expected);
    EXPECT_EQ(rebuilt.state.cards.id(0), prompt(kP1).uuid()) << "owned by the prompt, as the live card is";
    EXPECT_EQ(rebuilt.state.check_invariants(), std::vector<std::string>{});
  }
}

// A reattach rebuilds the conversation from history: the fencepost keeps its compaction card,
// settled with the summary, or still running when the live card of the same id was.
TEST(HistorySnapshot, FencepostsBecomeCompactionMarkers) {
  const auto fencepost = [](int index, std::string_view id) {
    return R"({"type":"compaction_fencepost",)" + meta(index) + R"(,"compaction_id":")" + std::string(id) +
           R"(","summary":"SUMMARY-1","reattachment":{"todos":[],"included_files":[],"referenced_paths":[],"agents_md":[],"agents_md_paths":[]},"emitted_at":"2026-01-01T00:00:00Z"})";
  };
  struct Row {
    std::string name;
    std::vector<std::string> live;
    std::string state;
    bool running;
  };
  const std::vector<Row> rows = {
      {"settled after a reattach", {}, "completed", false},
      {"the running card of the same id stays running", {R"({"type":"compaction_started","compaction_id":"$Q","reason":"manual"})"}, "running", true},
      {"a cancelled card of the same id stays cancelled",
       {R"({"type":"compaction_started","compaction_id":"$Q","reason":"manual"})",
        R"({"type":"compaction_cancelled","compaction_id":"$Q","reason":"user_cancelled"})"},
       "cancelled", false},
  };
  for (const Row& row : rows) {
    Session s;
    for (const std::string& e : row.live) s.event(e);
    apply_history_snapshot(s.state, history({fencepost(0, testing::kQ1)}));
    ASSERT_EQ(s.state.cards.size(), 1u) << row.name;
    const auto* marker = s.state.cards[0].get_if<entry::CompactionMarker>();
    ASSERT_NE(marker, nullptr) << row.name;
    EXPECT_EQ(marker->compaction_id, testing::kQ1) << row.name;
    EXPECT_EQ(marker->text, "SUMMARY-1") << row.name;
    EXPECT_EQ(marker->state, row.state) << row.name;
    EXPECT_EQ(marker->running, row.running) << row.name;
    EXPECT_EQ(s.state.running_compactions, row.running ? 1u : 0u) << row.name;
    EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{}) << row.name;
  }
}

// The warning and notice cards follow the daemon's lists, each card once.
TEST(StateSnapshot, WarningCardsFollowTheLists) {
  const auto kinds = [](const AppState& st) {
    std::vector<std::string> out;
    for (const ConversationEntry& e : st.cards) {
      if (const auto* w = e.get_if<entry::SymlinkWarning>()) out.push_back("symlink " + w->path + " " + w->description);
      if (const auto* w = e.get_if<entry::SkillLoadWarning>()) out.push_back("skill " + w->path + " " + w->description);
      if (const auto* w = e.get_if<entry::ConfigPrecedenceWarning>()) out.push_back("config " + w->path + " " + w->message);
      if (const auto* n = e.get_if<entry::ProviderNotice>())
        out.push_back("notice " + n->provider + " " + n->code + " " + n->message + (n->cached_models_available ? " cached" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  const std::string two_links =
      R"("symlink_warnings":[{"path":"/p/AGENTS.md","description":"AGENTS.md context file"},{"path":"/p/x.md","description":"facet"}])";
  const std::string one_link = R"("symlink_warnings":[{"path":"/p/x.md","description":"facet"}])";
  const std::string skills = R"("skill_load_warnings":[{"path":"/s/bad/SKILL.md","description":"no front matter"}])";
  const std::string renamed = R"("skill_load_warnings":[{"path":"/s/bad/SKILL.md","description":"bad name"}])";
  const std::string config = R"("config_precedence_warnings":[{"path":"/c.toml","message":"fast"}])";
  const std::string notices =
      R"("provider_notices":[{"provider":"openai","code":"c1","message":"down","cached_models_available":false}])";
  const std::string notices_cached =
      R"("provider_notices":[{"provider":"openai","code":"c1","message":"down","cached_models_available":true}])";
  struct Step {
    std::string snapshot;
    V cards;
  };
  const std::vector<Step> steps{
      {two_links + "," + skills + "," + config + "," + notices,
       {"skill /s/bad/SKILL.md no front matter", "symlink /p/AGENTS.md AGENTS.md context file", "symlink /p/x.md facet",
        "config /c.toml fast", "notice openai c1 down"}},
      // The same lists again push nothing.
      {two_links + "," + skills + "," + config + "," + notices,
       {"skill /s/bad/SKILL.md no front matter", "symlink /p/AGENTS.md AGENTS.md context file", "symlink /p/x.md facet",
        "config /c.toml fast", "notice openai c1 down"}},
      // One of two symlink warnings gone: both cards stay. Edits land in place.
      {one_link + "," + renamed + "," + config + "," + notices_cached,
       {"skill /s/bad/SKILL.md bad name", "symlink /p/AGENTS.md AGENTS.md context file", "symlink /p/x.md facet",
        "config /c.toml fast", "notice openai c1 down cached"}},
      // Both gone: both cards go; so do the unlisted others.
      {"", {}},
  };
  Session s;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    apply_state_snapshot(s.state, state_snapshot(steps[i].snapshot), s.now);
    EXPECT_EQ(kinds(s.state), steps[i].cards) << "step " << i;
    EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{}) << "step " << i;
  }
  // A history rebuild drops the cards; the next state snapshot brings each back once.
  apply_state_snapshot(s.state, state_snapshot(two_links), s.now);
  apply_history_snapshot(s.state, history({}));
  apply_state_snapshot(s.state, state_snapshot(two_links), s.now);
  EXPECT_EQ(kinds(s.state), (V{"symlink /p/AGENTS.md AGENTS.md context file", "symlink /p/x.md facet"}));
}

TEST(StateSnapshot, CompactionSummaryFillsTheNewestEmptyMarker) {
  Session s;
  push_client_card(s.state, entry::CompactionMarker{"a", "", false, "completed", {}});
  push_client_card(s.state, entry::CompactionMarker{"b", "kept", false, "completed", {}});
  apply_state_snapshot(s.state, state_snapshot(R"("latest_compaction_summary":"new text")"), s.now);
  EXPECT_EQ(s.state.cards[0].get_if<entry::CompactionMarker>()->text, "new text");
  EXPECT_EQ(s.state.cards[1].get_if<entry::CompactionMarker>()->text, "kept");
}

TEST(StateSnapshot, GoalCardsCarryTheDriverBudget) {
  Session s;
  apply_state_snapshot(
      s.state,
      state_snapshot(R"("goal_limits":{"max_continuations_per_goal":10,"max_agent_resumes_per_goal":0},)"
                     R"("current_goal":{"id":"g1","lifecycle":"blocked","summary":"ship it","file":{"path":"/g.md","display_path":"g.md"},)"
                     R"("created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z","activated_at":"2025-01-02T03:04:05Z",)"
                     R"("source":"user","continuation_count":4,"agent_resume_count":2})"),
      s.now);
  ASSERT_FALSE(s.state.cards.empty());
  const auto* goal = s.state.cards.back().get_if<entry::GoalStatus>();
  ASSERT_NE(goal, nullptr);
  EXPECT_EQ(goal->text, "ship it");
  EXPECT_EQ(goal->limits, (entry::GoalCardLimits{0, 10, 2, 4}));
}

// Sub-agent launches and returns, a context clear with its approved plan, a fencepost's
// re-attachment record and a native boundary come back from history as their cards.
TEST(HistorySnapshot, SubagentClearAndCompactionItems) {
  Session s;
  apply_history_snapshot(
      s.state,
      history({R"({"type":"context_cleared",)" + meta(0) + R"(,"facet":"code","plan_path":"/p/plan.md","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"user",)" + meta(1) +
                   R"(,"prompt_id":"$P","content":"go <approved-plan>  the plan  </approved-plan>","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"context_cleared",)" + meta(2) + R"(,"facet":"code","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"assistant",)" + meta(3) +
                   R"(,"prompt_id":"$P2","blocks":[{"type":"text","text":"ok"}],"emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"user",)" + meta(4) +
                   R"(,"prompt_id":"$P2","content":"<approved-plan>late</approved-plan>","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"subagent_spawn_v0",)" + meta(5) +
                   R"(,"handle":"explore-1","subagent_type":"explore","model":"m","emitted_at":"2026-01-01T00:00:01Z"})",
               R"({"type":"subagent_complete_v1",)" + meta(6) +
                   R"(,"handle":"explore-1","outcome":{"kind":"failure"},"result_summary":"nope","emitted_at":"2026-01-01T00:00:02Z"})",
               R"({"type":"compaction_fencepost",)" + meta(7) +
                   R"(,"compaction_id":"$Q","summary":"S","reattachment":{"todos":[],"included_files":[{"path":"/a","content":"x","full_size_bytes":42}],)"
                   R"("referenced_paths":["/r"],"agents_md":[{"path":"/p/AGENTS.md","content":"abc"}],"agents_md_paths":["/o"]},)"
                   R"("continuation_prompt":"carry on","emitted_at":"2026-01-01T00:00:00Z"})"}));
  ASSERT_EQ(s.state.cards.size(), 8u);
  EXPECT_EQ(*s.state.cards[0].get_if<entry::ContextClear>(), (entry::ContextClear{"/p/plan.md", "the plan"}));
  EXPECT_EQ(*s.state.cards[2].get_if<entry::ContextClear>(), (entry::ContextClear{std::nullopt, std::nullopt}))
      << "an assistant reply between them removes the link";
  const auto* spawn = s.state.cards[5].get_if<entry::SubagentSpawn>();
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->handle, "explore-1");
  EXPECT_EQ(spawn->model, "m");
  EXPECT_TRUE(s.state.card_index_marks.contains(5));
  const auto* done = s.state.cards[6].get_if<entry::SubagentCompletion>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->outcome, 1);
  EXPECT_EQ(done->summary, "nope");
  const auto* marker = s.state.cards[7].get_if<entry::CompactionMarker>();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(compaction_state_byte(*marker), 2) << "summarized without timing";
  EXPECT_EQ(marker->continuation_prompt, "carry on");
  EXPECT_EQ(marker->reattachment.files, (std::vector<entry::CompactionReattachment::File>{{"/a", 42}}));
  EXPECT_EQ(marker->reattachment.agents_md, (std::vector<entry::CompactionReattachment::File>{{"/p/AGENTS.md", 3}}));
  EXPECT_EQ(marker->reattachment.referenced_paths, std::vector<std::string>{"/r"});
  EXPECT_EQ(marker->reattachment.other_agents_md, std::vector<std::string>{"/o"});
  EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{});
}

TEST(HistorySnapshot, PluginCardsFromHistoryAndLiveOnesKept) {
  Session s;
  // Two cards arrive live; the first is in the history the snapshot brings, the second is not.
  s.event(R"({"type":"plugin_card_emitted","plugin":"lint","markdown":"in history","durable":true,"id":"$Q","emitted_at":"2026-01-01T00:00:00Z"})");
  s.event(R"({"type":"plugin_card_emitted","plugin":"lint","markdown":"only live","durable":false,"id":"$Q2","emitted_at":"2026-01-01T00:00:01Z"})");
  ASSERT_EQ(s.state.cards.size(), 2u);
  const auto snapshot =
      history({R"({"type":"user",)" + meta(0) + R"(,"prompt_id":"$P","content":"hi","emitted_at":"2026-01-01T00:00:00Z"})",
               R"({"type":"plugin_card_v1",)" + meta(1) +
                   R"(,"plugin":"lint","markdown":"in history","id":"$Q","emitted_at":"2026-01-01T00:00:00Z"})"});
  for (int round = 0; round < 2; ++round) {
    apply_history_snapshot(s.state, snapshot);
    ASSERT_EQ(s.state.cards.size(), 3u) << round;
    EXPECT_TRUE(s.state.cards[0].get_if<entry::UserPrompt>());
    const auto* from_history = s.state.cards[1].get_if<entry::PluginCard>();
    ASSERT_TRUE(from_history);
    EXPECT_EQ(from_history->markdown, "in history");
    EXPECT_TRUE(from_history->from_history);
    // The live card the history does not hold comes after the history's cards, once.
    const auto* live = s.state.cards[2].get_if<entry::PluginCard>();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->markdown, "only live");
    EXPECT_FALSE(live->from_history);
  }
  // A snapshot with no items leaves only the live card.
  apply_history_snapshot(s.state, history({}));
  ASSERT_EQ(s.state.cards.size(), 1u);
  EXPECT_EQ(s.state.cards[0].get_if<entry::PluginCard>()->markdown, "only live");
}

TEST(HistorySnapshot, EmptyHistoryLeavesNoCards) {
  Session s;
  s.accept(kP1, "p");
  apply_history_snapshot(s.state, history({}));
  EXPECT_TRUE(s.state.cards.empty());
  EXPECT_TRUE(s.state.turn_timers.empty());
}

TEST(Rewind, ForgetsTheFollowedPromptAndAsksForState) {
  Session s;
  s.accept(kP1, "p");
  s.state.last_turn_outcome = TurnOutcomeKind::done;
  const ReduceOutcome out = s.event(R"({"type":"session_rewound","rewound_to_index":0})");
  EXPECT_TRUE(out.refresh_state && out.redraw);
  EXPECT_FALSE(s.state.accepted_prompt);
  EXPECT_FALSE(s.state.last_turn_outcome);
  EXPECT_FALSE(s.state.reask_pending);
}

TEST(Rewind, CutsBackToThePromptAndPutsItIntoTheEditor) {
  const std::string long_line(60, 'x');
  Session s;
  s.accept(kP1, long_line + "\nsecond line");
  s.accept(kP2, "later");
  ASSERT_EQ(s.state.cards.size(), 2u);

  const ReduceOutcome out = s.event(R"({"type":"session_rewound","rewound_to_index":0,"rewound_to_prompt_id":"$P"})");
  EXPECT_TRUE(out.redraw && out.refresh_state);
  // Only the note is left: the prompt and everything after it went.
  ASSERT_EQ(s.state.cards.size(), 1u);
  EXPECT_EQ(s.last_note()->text, "Session rewound to prompt \"" + std::string(48, 'x') + "...\".");
  EXPECT_EQ(s.state.prompt_input.text(), long_line + "\nsecond line");
  EXPECT_TRUE(s.state.turn_timers.empty());
  EXPECT_TRUE(s.state.cards.index_by_id().empty());
  EXPECT_FALSE(s.state.current_prompt_id);
}

TEST(Rewind, WithoutAPromptCardTheMessageIndexCuts) {
  Session s;
  for (int i = 0; i < 6; ++i) s.event(R"({"type":"facet_switch","from_facet":"plan","to_facet":"code"})");
  ASSERT_EQ(s.state.cards.size(), 6u);
  s.event(R"({"type":"session_rewound","rewound_to_index":3,"rewound_to_prompt_id":"$P2"})");
  // Four cards kept, then the note.
  ASSERT_EQ(s.state.cards.size(), 5u);
  EXPECT_EQ(s.last_note()->text, "Session rewound to message index 3.");
  EXPECT_TRUE(s.state.prompt_input.text().empty());
}

}  // namespace
}  // namespace ow::cli::tui

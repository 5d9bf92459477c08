#include <gtest/gtest.h>

#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/reducer/testing/reducer_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::kP1;
using testing::prompt;
using testing::Session;

std::string start(int index, std::string_view type = R"({"type":"text"})") {
  return R"({"type":"content_block_start","prompt_id":"$P","block_index":)" + std::to_string(index) +
         R"(,"block_type":)" + std::string(type) + "}";
}
std::string delta(int index, std::string_view delta_json) {
  return R"({"type":"content_block_delta","prompt_id":"$P","block_index":)" + std::to_string(index) + R"(,"delta":)" +
         std::string(delta_json) + "}";
}
std::string text(int index, std::string_view t) { return delta(index, R"({"type":"text","text":")" + std::string(t) + "\"}"); }
std::string stop(int index) {
  return R"({"type":"content_block_stop","prompt_id":"$P","block_index":)" + std::to_string(index) + "}";
}
const std::string kComplete = R"({"type":"message_complete","prompt_id":"$P"})";

TEST(Streaming, DeltaWithoutMessageStartOpensTheTurn) {
  Session s;
  s.event(start(0));
  const ReduceOutcome out = s.event(text(0, "hi"));
  ReduceOutcome next;
  next.next_frame_flag = true;
  EXPECT_EQ(out, next);  // a delta asks only for the next frame
  ASSERT_TRUE(s.state.current_turn);
  EXPECT_EQ(s.state.current_prompt_id, prompt(kP1));
  EXPECT_TRUE(s.state.prompt_busy);
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::running);
}

// A fast turn can end before the terminal handles its submission's acceptance: the late acceptance
// adds the prompt's card and leaves the finished turn finished.
TEST(Streaming, AnAcceptanceAfterTheTurnEndedLeavesItEnded) {
  Session s;
  s.event(start(0));
  s.event(text(0, "hi"));
  s.event(stop(0));
  s.event(kComplete);
  ASSERT_FALSE(s.state.prompt_busy);
  s.accept(kP1, "p");
  EXPECT_FALSE(s.state.prompt_busy);
  EXPECT_FALSE(s.state.current_turn);
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::completed);
  EXPECT_EQ(dump_cards(s.state),
            "UserPrompt P1 UserPrompt(\"p\")\n"
            "AssistantMessage P1 text:\"hi\"\n"
            "timer P1 completed\n");
  EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{});
  // The same answer handled twice adds nothing.
  s.accept(kP1, "p");
  EXPECT_EQ(s.state.cards.size(), 2u);
}

// The turn's stream can also overtake the acceptance while the turn still runs (a tool call came
// first): the prompt's card goes above the turn's cards, and the prompt's id finds it (the rewind
// picker lists a prompt only through that index).
TEST(Streaming, AnAcceptanceAfterTheTurnsFirstCardGoesAboveIt) {
  Session s;
  s.event(start(0));
  s.event(text(0, "hi"));
  s.event(stop(0));
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c1","name":"todo_create","input":{}})");
  ASSERT_FALSE(s.state.cards.empty());
  s.accept(kP1, "p");
  EXPECT_TRUE(s.state.prompt_busy);
  EXPECT_EQ(dump_cards(s.state),
            "UserPrompt P1 UserPrompt(\"p\")\n"
            "AssistantMessage P1 text:\"hi\"\n"
            "ToolCall P1 todo_create {}\n"
            "timer P1 running\n");
  EXPECT_EQ(s.state.cards.find(prompt(kP1).uuid()), 0u);
  EXPECT_EQ(s.state.check_invariants(), std::vector<std::string>{});
}

TEST(Streaming, DeltasThatDoNotFitChangeNothing) {
  struct Row {
    const char* name;
    std::string block_type;
    std::string delta;
  };
  const std::vector<Row> rows = {
      {"unknown block index", R"({"type":"text"})", text(3, "x")},
      {"text delta into a tool use", R"({"type":"tool_use","id":"c","name":"n"})", text(0, "x")},
      {"summary into thinking", R"({"type":"thinking"})", delta(0, R"({"type":"open_ai_reasoning_summary","text":"x"})")},
      {"tool input into text", R"({"type":"text"})", delta(0, R"({"type":"tool_use_input","partial_json":"{"})")},
  };
  for (const Row& r : rows) {
    Session s;
    s.event(start(0, r.block_type));
    const std::string before = s.state.debug_dump();
    EXPECT_TRUE(s.event(r.delta).empty()) << r.name;
    EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump(), {"last_turn_activity_at"}), "") << r.name;
  }
}

TEST(Streaming, ToolInputDeltaIsAppended) {
  Session s;
  s.event(start(0, R"({"type":"tool_use","id":"c","name":"shell_exec"})"));
  s.event(delta(0, R"({"type":"tool_use_input","partial_json":"{\"command\":"})"));
  s.event(delta(0, R"({"type":"tool_use_input","partial_json":"\"ls\"}"})"));
  s.event(stop(0));
  s.event(kComplete);
  EXPECT_NE(dump_cards(s.state).find(R"(tool_use:shell_exec {"command":"ls"})"), std::string::npos) << dump_cards(s.state);
}

TEST(Streaming, WritePlanSetsThePlanWhenItsInputIsJson) {
  struct Row {
    std::string input;
    std::optional<std::string> plan;
  };
  for (const Row& r : std::vector<Row>{{R"({\"content\":\"# Plan\"})", "# Plan"},
                                       {R"({\"content\":)", std::nullopt},
                                       {R"({\"content\":7})", std::nullopt}}) {
    Session s;
    s.event(start(0, R"({"type":"tool_use","id":"c","name":"write_plan"})"));
    s.event(delta(0, R"({"type":"tool_use_input","partial_json":")" + r.input + "\"}"));
    s.event(stop(0));
    EXPECT_EQ(s.state.active_plan, r.plan) << r.input;
  }
}

TEST(Streaming, FinalContentIsStoppedBlocksThenOpenOnesByIndex) {
  Session s;
  s.event(R"({"type":"message_start","prompt_id":"$P"})");
  for (int i : {3, 1, 2}) {
    s.event(start(i));
    s.event(text(i, "b" + std::to_string(i)));
  }
  s.event(stop(2));
  const ReduceOutcome out = s.event(kComplete);
  EXPECT_TRUE(out.redraw && out.conversation_changed && out.refresh_state);
  EXPECT_EQ(dump_cards(s.state), "AssistantMessage P1 text:\"b2\" | text:\"b1\" | text:\"b3\"\ntimer P1 completed\n");
  EXPECT_TRUE(s.state.released_prompt_ids.contains(prompt(kP1)));
  EXPECT_FALSE(s.state.prompt_busy);
}

TEST(Streaming, CompleteForAReleasedPromptDoesNothing) {
  Session s;
  s.event(R"({"type":"message_start","prompt_id":"$P"})");
  s.event(kComplete);
  const std::string before = s.state.debug_dump();
  EXPECT_TRUE(s.event(kComplete).empty());
  EXPECT_TRUE(s.event(R"({"type":"message_start","prompt_id":"$P"})").empty());
  EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump()), "");
}

TEST(Streaming, ReasoningRunsAreTimedUnderTheResponseCard) {
  Session s;
  s.event(start(0, R"({"type":"thinking"})"));
  s.event(delta(0, R"({"type":"thinking","text":"hmm"})"));
  s.event(stop(0));
  s.event(kComplete);
  ASSERT_EQ(s.state.thinking_durations.size(), 1u);
  EXPECT_EQ(s.state.thinking_durations.begin()->first, 0u);
  EXPECT_EQ(s.state.thinking_durations.begin()->second, (std::vector<std::uint64_t>{2}));  // two 1 ms ticks
}

TEST(Streaming, SubagentStreamNeverTouchesTheMainTurn) {
  Session s;
  s.event(start(0));
  s.event(text(0, "main"));
  const auto before = s.state.current_turn;
  const ReduceOutcome out = s.event(
      R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":"sub"},"subagent_handle":"h"})");
  EXPECT_EQ(out, ReduceOutcome::redraw_only());
  EXPECT_EQ(s.state.current_turn, before);
  EXPECT_TRUE(s.state.subagent_registry.at("h").last_event_at);
}

// --- Tool calls ----------------------------------------------------------------------------------

const std::string kCall = R"({"type":"tool_call","prompt_id":"$P","call_id":"c1","name":"shell_exec","input":{"command":"ls"}})";

TEST(Streaming, OutputMarksTheProviderWaitResumed) {
  Session s;
  s.accept(kP1, "p");
  s.state.main_provider_wait = core::MainProviderWaitSnapshot{prompt(kP1), "retry_wait", 2, std::nullopt, std::nullopt, std::nullopt};
  s.event(start(0));
  EXPECT_EQ(s.state.main_provider_wait->phase, "streaming");
  EXPECT_EQ(s.state.main_provider_wait->last_activity_at, (base::Timestamp{1'767'225'600, 0}));  // the envelope's time
  s.event(kCall);
  EXPECT_EQ(s.state.main_provider_wait->phase, "tool_phase");
}

TEST(ToolCalls, TextBeforeTheCallIsAboveItsCardAndTextAfterBelow) {
  Session s;
  s.accept(kP1, "list");
  s.event(start(0));
  s.event(text(0, "before"));
  s.event(stop(0));
  s.event(start(1, R"({"type":"tool_use","id":"c1","name":"shell_exec"})"));
  s.event(stop(1));
  s.event(kCall);
  EXPECT_EQ(s.state.running_tool_name, "shell_exec");
  const ReduceOutcome result = s.event(R"({"type":"tool_result","prompt_id":"$P","call_id":"c1","content":"a\nb","is_error":false})");
  ASSERT_EQ(result.animations.size(), 1u);
  EXPECT_EQ(result.animations[0], (ReducerAnimation{2, ReducerAnimationKind::tool_success}));
  EXPECT_FALSE(s.state.running_tool_name);
  s.event(start(0));
  s.event(text(0, "after"));
  s.event(stop(0));
  s.event(kComplete);
  EXPECT_EQ(dump_cards(s.state),
            "UserPrompt P1 UserPrompt(\"list\")\n"
            "AssistantMessage P1 text:\"before\" | tool_use:shell_exec {}\n"
            "ToolCall P1 shell_exec {\"command\":\"ls\"}\n"
            "ToolResult P1 error=false \"a\\nb\"\n"
            "AssistantMessage P1 text:\"after\"\n"
            "timer P1 completed\n");
}

// A call is stamped when first seen; its result moves the same record on and keeps the stamp.
TEST(ToolCalls, PhasesFollowTheCallAndItsResult) {
  Session s;
  s.accept(kP1, "list");
  s.event(kCall);
  ASSERT_EQ(s.state.tool_phases.size(), 1u);
  const ToolPhaseRecord called = s.state.tool_phases[0];
  EXPECT_EQ(called.tool_call_id, "c1");
  EXPECT_EQ(called.phase, 0);
  s.event(R"({"type":"tool_result","prompt_id":"$P","call_id":"c1","content":"boom","is_error":true})");
  ASSERT_EQ(s.state.tool_phases.size(), 1u);
  EXPECT_EQ(s.state.tool_phases[0].phase, 2);
  EXPECT_EQ(s.state.tool_phases[0].value, 1u);
  EXPECT_EQ(s.state.tool_phases[0].first_seen, called.first_seen);
  // Another prompt's result is not this turn's: nothing is recorded for it.
  s.event(R"({"type":"tool_result","prompt_id":"$P2","call_id":"c9","content":"x"})");
  EXPECT_EQ(s.state.tool_phases.size(), 1u);
}

TEST(ToolCalls, CallWithoutMatchingBlockStillSettlesTheText) {
  Session s;
  s.accept(kP1, "p");
  s.event(start(0));
  s.event(text(0, "open text"));
  s.event(kCall);
  EXPECT_EQ(dump_cards(s.state),
            "UserPrompt P1 UserPrompt(\"p\")\nAssistantMessage P1 text:\"open text\"\nToolCall P1 shell_exec {\"command\":\"ls\"}\n"
            "timer P1 running\n");
  ASSERT_TRUE(s.state.current_turn);
  EXPECT_TRUE(s.state.current_turn->open_blocks.empty());
}

TEST(ToolCalls, CallOfAnotherPromptChangesNothing) {
  Session s;
  s.accept(testing::kP2, "p");
  const std::string before = s.state.debug_dump();
  EXPECT_TRUE(s.event(kCall).empty());
  EXPECT_EQ(testing::dump_diff(before, s.state.debug_dump(), {"last_turn_activity_at"}), "");
}

TEST(ToolCalls, HandoffPlanStopsTheTimerForGood) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c9","name":"handoff_plan"})");
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).state, TurnTimerState::completed);
  EXPECT_FALSE(s.state.running_tool_name);
  const auto ended = s.state.turn_timers.at(prompt(kP1)).ended_at;
  s.event(kComplete);
  EXPECT_EQ(s.state.turn_timers.at(prompt(kP1)).ended_at, ended);
}

TEST(ToolCalls, WritePlanCallSetsThePlan) {
  Session s;
  s.accept(kP1, "p");
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"write_plan","input":{"content":"1. do"}})");
  EXPECT_EQ(s.state.active_plan, "1. do");
}

TEST(ToolCalls, RawHistoryIndexMarksTheCards) {
  Session s;
  s.accept(kP1, "p");
  s.event(start(0));
  s.event(text(0, "t"));
  s.event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c","name":"n","raw_history_index":7})");
  ASSERT_EQ(s.state.cards.history_items().size(), 3u);
  EXPECT_EQ(s.state.cards.history_item(1), (HistoryItemIdentity{{}, 7}));
  EXPECT_EQ(s.state.cards.history_item(2), (HistoryItemIdentity{{}, 7}));
}

TEST(ToolCalls, NoticesAndFlashes) {
  struct Row {
    const char* name;
    std::string event;
    std::string note;  // empty: no card at all
    std::string flash;
  };
  const std::vector<Row> rows = {
      {"hook context", R"({"type":"hook_fired","event_type":"pre_tool","hook_name":"lint","outcome":"blocked","additional_context":"style"})",
       "Hook \"lint\": style", ""},
      {"hook blank context", R"({"type":"hook_fired","event_type":"pre_tool","hook_name":"lint","outcome":"allowed","additional_context":"  "})",
       "", ""},
      {"pre-model block",
       R"({"type":"hook_fired","event_type":"pre_model","hook_name":"gate","outcome":"blocked","pre_model_block":["gate",2,"not now"]})",
       "Pre-model hook \"gate\" blocked turn (exit 2): not now", ""},
      {"classifier failure",
       R"({"type":"permission_classifier_failed","prompt_id":"$P","call_id":"c","tool_name":"shell_exec","error_category":"timeout","error_message":"slow","action":"Asking instead"})",
       "", "Classifier failed (timeout) for shell_exec: slow. Asking instead."},
      {"plugin registered",
       R"({"type":"plugin_registered","name":"p","version":"1.2","package_digest":"abc","tool_count":3,"hook_count":1})",
       "plugin p v1.2 registered (3 tool(s), 1 hook(s), digest abc)", ""},
      {"agent block", R"({"type":"agent_block_violation","path":"/etc","tool_name":"read"})",
       "Agent blocked: attempted to access '/etc' via read", ""},
      {"sub-agent block", R"({"type":"agent_block_violation","path":"/etc","tool_name":"read","subagent_handle":"h"})",
       "subagent 'h' blocked: attempted to access '/etc' via read", ""},
  };
  for (const Row& r : rows) {
    Session s;
    s.event(r.event);
    if (r.note.empty()) {
      EXPECT_TRUE(s.state.cards.empty()) << r.name;
    } else {
      ASSERT_NE(s.last_note(), nullptr) << r.name;
      EXPECT_EQ(s.last_note()->text, r.note) << r.name;
    }
    EXPECT_EQ(s.state.status_flash ? s.state.status_flash->text : "", r.flash) << r.name;
  }
}

TEST(ToolCalls, SubagentJobCompletionStillUpdatesTheJobsTable) {
  Session s;
  JobRow row;
  row.job.handle = "j1";
  row.job.status = core::JobStatus{core::JobStatus::Running{}};
  s.state.replace_async_jobs({row});
  const ReduceOutcome out = s.event(R"({"type":"job_completed","job_id":"j1","exit_code":3,"subagent_handle":"h"})");
  EXPECT_TRUE(out.redraw && out.refresh_state);
  ASSERT_EQ(s.state.async_jobs.size(), 1u);
  EXPECT_EQ(s.state.async_jobs[0].job.status, (core::JobStatus{core::JobStatus::Completed{3, std::nullopt}}));
}

}  // namespace
}  // namespace ow::cli::tui

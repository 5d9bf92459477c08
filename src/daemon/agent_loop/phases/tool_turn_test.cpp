// A whole turn whose model runs shell commands: the calls run one after another on real bash,
// each seeing the environment the one before exported, and a cancelled turn leaves no process
// of a running command behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/phases/testing/tool_turn_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/shell_process/process_group_testing.hpp"
#include "daemon/tools/ask_user_question.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::agent_loop::phases {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

const char* kThreeCalls = R"(
default: {ignore: {text: all three ran}}
rules:
  - matcher: {substring: run the commands}
    count: 1
    response:
      tool_use:
        calls:
          - [c1, shell_exec, {command: printf hi}]
          - [c2, shell_exec, {command: export FOO=1}]
          - [c3, shell_exec, {command: 'printf %s "$FOO"'}]
)";

class ToolTurn : public testing::ToolTurnTest {};

TEST_F(ToolTurn, ThreeShellCallsRunInOrderAndTheTurnCompletes) {
  prepare_turn(kThreeCalls, "run the commands");
  auto handle = start_turn();
  auto joined = block_on(handle.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, turn_succeeded(false));
  const auto events = drain_events();
  const auto results = of<core::DaemonEvent::ToolResult>(events);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].content.value_or("").starts_with("exit_code=0\nstdout:\nhi")) << *results[0].content;
  EXPECT_TRUE(results[2].content.value_or("").starts_with("exit_code=0\nstdout:\n1\n")) << *results[2].content;
  for (const auto& r : results) EXPECT_EQ(r.is_error, false);
  EXPECT_EQ(of<core::DaemonEvent::MessageComplete>(events).size(), 1u);
  EXPECT_EQ(app_->session.shell_env.get().env_vars.at("FOO"), "1");
  // Each attempt recorded the cache prefix it expects, for the miss check after it.
  EXPECT_TRUE(runner_->attempt.pending_fingerprint.has_value());
}

TEST_F(ToolTurn, TheSessionLogHoldsTheThreeResults) {
  prepare_turn(kThreeCalls, "run the commands");
  auto handle = start_turn();
  ASSERT_TRUE(block_on(handle.join()));
  const auto logged = logged_results();
  ASSERT_EQ(logged.size(), 3u);
  const auto* third = std::get_if<core::ToolResultContent::kText>(&logged[2].content.value);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->starts_with("exit_code=0\nstdout:\n1\n")) << *third;
}

TEST_F(ToolTurn, ACancelDuringASleepCancelsEveryCallAndLeavesNoProcess) {
  const std::filesystem::path pidfile = tmp_ / "sleep.pid";
  const std::string script = R"(
default: {ignore: {text: unreachable}}
rules:
  - matcher: {substring: sleep please}
    count: 1
    response:
      tool_use:
        calls:
          - [s1, shell_exec, {command: 'echo $$ > )" + pidfile.string() + R"(; sleep 30'}]
          - [s2, shell_exec, {command: printf after}]
)";
  prepare_turn(script, "sleep please");
  auto handle = start_turn();
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
  const long pgid = std::stol(slurp(pidfile));
  ASSERT_TRUE(shell_process::testing::group_has_live_member(pgid));
  cancel_now();
  auto joined = block_on(handle.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, turn_succeeded(true));
  const auto events = drain_events();
  EXPECT_EQ(of<core::DaemonEvent::TurnCancelled>(events).size(), 1u);
  const auto logged = logged_results();
  ASSERT_EQ(logged.size(), 2u);
  for (const auto& result : logged) {
    const auto* text = std::get_if<core::ToolResultContent::kText>(&result.content.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kToolCancelledByUser);
  }
  EXPECT_TRUE(eventually([&] { return !shell_process::testing::group_has_live_member(pgid); }));
}

// While the session goal keeps the main session going on its own, a question would wait for an
// operator who is not there: the model is told to go on, unless a human handed in a prompt lately.
TEST_F(ToolTurn, AQuestionDuringAnAutonomousGoalIsAnsweredWithoutAnOperator) {
  const std::string script = R"(
default: {ignore: {text: carried on}}
rules:
  - matcher: {substring: finish the goal}
    count: 1
    response:
      tool_use:
        calls:
          - [q1, ask_user_question, {questions: [{id: pick, question: 'Which one', mode: text}]}]
)";
  core::ToolMap tools = *app_->services.tool_registry.load();
  tools.emplace("ask_user_question", tools::make_ask_user_question_tool());
  app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(std::move(tools)));
  services::FacetDefinition facet;
  facet.name = "execute";
  facet.effective_tools = {"shell_exec", "ask_user_question"};
  app_->services.facet_registry.exchange(std::make_shared<const services::InMemoryFacetRegistry>(
      std::vector<services::FacetDefinition>{std::move(facet)}));
  struct Row {
    std::string name;
    core::GoalLifecycle lifecycle;
    std::uint32_t continuations;
    bool human_lately;
    bool autonomous;
  };
  const std::vector<Row> rows = {
      {"an active goal with fuel left", core::GoalLifecycleKnown::active, 49, false, true},
      {"a human prompt within the window", core::GoalLifecycleKnown::active, 49, true, false},
      {"a paused goal", core::GoalLifecycleKnown::paused, 0, false, false},
      {"a goal out of fuel", core::GoalLifecycleKnown::active, 50, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->safety.human_presence = state::HumanPresence::production();
    if (row.human_lately) app_->safety.human_presence->record_human_admission();
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      core::CurrentGoal goal;
      goal.id = core::GoalId("goal-1");
      goal.lifecycle = row.lifecycle;
      goal.summary = "ship it";
      goal.continuation_count = row.continuations;
      s.goal = goal;
    });
    prepare_turn(script, "finish the goal");
    const std::size_t before = logged_results().size();
    auto handle = start_turn();
    // Either the question reaches the operator, or the call is answered without one.
    std::vector<core::DaemonEvent> seen;
    ASSERT_TRUE(eventually([&] {
      for (auto& e : drain_events()) seen.push_back(std::move(e));
      return !of<core::DaemonEvent::AskUserQuestion>(seen).empty() || logged_results().size() > before;
    }));
    const bool asked = !of<core::DaemonEvent::AskUserQuestion>(seen).empty();
    // The test's operator is gone: a question ends with the turn's cancellation.
    if (asked) cancel_now();
    ASSERT_TRUE(block_on(handle.join()));
    drain_events();
    EXPECT_EQ(asked, !row.autonomous);
    if (!row.autonomous) continue;
    const auto logged = logged_results();
    ASSERT_GT(logged.size(), before);
    const auto* text = std::get_if<core::ToolResultContent::kText>(&logged[before].content.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, tools::kAutonomousContinuationText);
    EXPECT_FALSE(logged[before].is_error.value_or(false));
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::phases

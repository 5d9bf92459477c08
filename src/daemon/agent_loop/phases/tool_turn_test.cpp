// A whole turn whose model runs shell commands: the calls run one after another on real bash,
// each seeing the environment the one before exported, and a cancelled turn leaves no process
// of a running command behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/phases/tool_turn_testing.hpp"
#include "daemon/shell_process/process_group_testing.hpp"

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

}  // namespace
}  // namespace ow::daemon::agent_loop::phases

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {
namespace {

using namespace ow::cli::tui::testing;
using S = TurnTimerState;

TEST(TurnTimers, StartStopAndCancelRules) {
  struct Row {
    const char* what;
    std::function<void(AppState&)> steps;
    core::PromptId prompt;
    TurnTimer expected;
    std::uint32_t running;
  };
  const std::vector<Row> rows = {
      {"a start ends every other running timer as completed at the same instant",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(0));
         start_agent_turn_timer(s, pid(2), at_ms(100));
       },
       pid(1), {at_ms(0), at_ms(100), S::completed}, 1},
      {"a repeated start does not move the start",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(0));
         start_agent_turn_timer(s, pid(1), at_ms(50));
       },
       pid(1), {at_ms(0), std::nullopt, S::running}, 1},
      {"a start of an ended timer restarts it",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(0));
         complete_agent_turn_timer(s, pid(1), at_ms(10));
         start_agent_turn_timer(s, pid(1), at_ms(20));
       },
       pid(1), {at_ms(20), std::nullopt, S::running}, 1},
      {"the first stop wins",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(0));
         fail_agent_turn_timer(s, pid(1), at_ms(10));
         complete_agent_turn_timer(s, pid(1), at_ms(20));
       },
       pid(1), {at_ms(0), at_ms(10), S::failed}, 0},
      {"a forced cancel overrides an earlier stop",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(0));
         fail_agent_turn_timer(s, pid(1), at_ms(10));
         force_cancel_agent_turn_timer(s, pid(1), at_ms(30));
       },
       pid(1), {at_ms(0), at_ms(30), S::cancelled}, 0},
      {"stopping a prompt without a timer inserts a zero-length ended one",
       [](AppState& s) { complete_agent_turn_timer(s, pid(3), at_ms(40)); }, pid(3),
       {at_ms(40), at_ms(40), S::completed}, 0},
      {"cancelling a prompt without a timer does too",
       [](AppState& s) { force_cancel_agent_turn_timer(s, pid(3), at_ms(40)); }, pid(3),
       {at_ms(40), at_ms(40), S::cancelled}, 0},
      {"supersession hands the start over",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(5));
         supersede_agent_turn_timer(s, pid(1), pid(2), at_ms(60));
       },
       pid(2), {at_ms(5), std::nullopt, S::running}, 1},
      {"the superseded timer ends as superseded",
       [](AppState& s) {
         start_agent_turn_timer(s, pid(1), at_ms(5));
         supersede_agent_turn_timer(s, pid(1), pid(2), at_ms(60));
       },
       pid(1), {at_ms(5), at_ms(60), S::superseded}, 1},
  };
  for (const Row& row : rows) {
    AppState s = fresh();
    row.steps(s);
    ASSERT_TRUE(s.turn_timers.contains(row.prompt)) << row.what;
    EXPECT_EQ(s.turn_timers.at(row.prompt), row.expected) << row.what;
    EXPECT_EQ(s.running_turn_timers, row.running) << row.what;
    EXPECT_TRUE(s.check_invariants().empty()) << row.what;
  }
}

TEST(TurnTimers, EveryChangeAdvancesBothRevisions) {
  AppState s = fresh();
  start_agent_turn_timer(s, pid(1), at_ms(0));
  EXPECT_EQ(s.turn_timers_revision, 1u);
  EXPECT_EQ(s.view_revision, 1u);
  complete_agent_turn_timer(s, pid(1), at_ms(5));
  EXPECT_EQ(s.turn_timers_revision, 2u);
  EXPECT_EQ(s.view_revision, 2u);
}

TEST(TurnTimers, RetiringAProviderWait) {
  base::log::Capture log;
  AppState s = fresh();
  s.backoff_waits[pid(1)] = BackoffWait{at_ms(5000), 2, 5, 3000, 0};
  s.backoff_error_types[pid(1)] = "rate_limit";
  s.backoff_error_summaries[pid(1)] = "slow down";
  s.main_provider_wait = core::MainProviderWaitSnapshot{};
  start_agent_turn_timer(s, pid(1), at_ms(0));

  complete_agent_turn_timer(s, pid(1), at_ms(3500));
  EXPECT_FALSE(s.backoff_waits.contains(pid(1)));
  EXPECT_FALSE(s.backoff_error_types.contains(pid(1)));
  EXPECT_FALSE(s.backoff_error_summaries.contains(pid(1)));
  EXPECT_FALSE(s.main_provider_wait.has_value());
  // The wait began at 2000 ms (deadline 5000 less its 3000 ms delay).
  EXPECT_EQ(s.retired_provider_waits.at(pid(1)), (RetiredProviderWait{1500, 2, 5}));
  const auto lines = log.lines_with_message("provider retry wait retired (turn resumed or terminal)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"attempt\":2"), std::string::npos) << lines[0];

  // A new start of the prompt forgets its retired wait; a prompt without a wait logs nothing.
  start_agent_turn_timer(s, pid(1), at_ms(4000));
  EXPECT_FALSE(s.retired_provider_waits.contains(pid(1)));
  log.clear();
  drop_provider_wait(s, pid(2), at_ms(4000));
  EXPECT_TRUE(log.lines_with_message("provider retry wait retired (turn resumed or terminal)").empty());

  // A delay beyond what the clock can subtract is counted in wide arithmetic, without overflow.
  s.backoff_waits[pid(3)] = BackoffWait{at_ms(5000), 1, 5, std::numeric_limits<std::uint64_t>::max(), 0};
  drop_provider_wait(s, pid(3), at_ms(0));
  EXPECT_EQ(s.retired_provider_waits.at(pid(3)).waited_ms, std::numeric_limits<std::uint64_t>::max() - 5000);
  // A clock before the wait began gives 0.
  s.backoff_waits[pid(4)] = BackoffWait{at_ms(5000), 1, 5, 100, 0};
  drop_provider_wait(s, pid(4), at_ms(0));
  EXPECT_EQ(s.retired_provider_waits.at(pid(4)).waited_ms, 0u);
}

TEST(TurnTimers, ForcedCancelLeavesTheMainWait) {
  AppState s = fresh();
  s.main_provider_wait = core::MainProviderWaitSnapshot{};
  force_cancel_agent_turn_timer(s, pid(1), at_ms(1));
  EXPECT_TRUE(s.main_provider_wait.has_value());
}

}  // namespace
}  // namespace ow::cli::tui

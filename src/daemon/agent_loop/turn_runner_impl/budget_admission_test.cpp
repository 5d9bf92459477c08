#include "daemon/agent_loop/turn_runner_impl/budget_admission.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

turn_runner::TurnRunner subagent() {
  turn_runner::TurnRunner runner;
  runner.identity.subagent_handle = "sa-1";
  return runner;
}

TEST(BudgetAdmission, OneWrapUpPerTurn) {
  base::log::Capture logs;
  const auto runner = subagent();
  StreamRetryState retry;
  retry.iteration = 4;
  WrapUpFlags flags;
  EXPECT_FALSE(admit_budget_wrap_up(runner, "exit_tool", retry, 5, flags, "loop_top")) << "below the cap";
  retry.iteration = 5;
  EXPECT_TRUE(admit_budget_wrap_up(runner, "exit_tool", retry, 5, flags, "post_batch"));
  EXPECT_EQ(retry.iteration, 4u);
  EXPECT_TRUE(flags.force_exit_tool && flags.wrap_up_spent && flags.wrap_up_admitted);
  const auto lines = logs.lines_with_message("iteration budget exhausted; admitting one forced exit_tool wrap-up request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"WARN\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"site\":\"post_batch\""), std::string::npos) << lines[0];

  retry.iteration = 5;
  flags.force_exit_tool = false;
  EXPECT_FALSE(admit_budget_wrap_up(runner, "exit_tool", retry, 5, flags, "loop_top")) << "spent";
}

TEST(BudgetAdmission, WrapUpRefusals) {
  StreamRetryState retry;
  retry.iteration = 9;
  WrapUpFlags flags;
  EXPECT_FALSE(admit_budget_wrap_up(turn_runner::TurnRunner{}, "exit_tool", retry, 5, flags, "loop_top"))
      << "the main session";
  EXPECT_FALSE(admit_budget_wrap_up(subagent(), std::nullopt, retry, 5, flags, "loop_top")) << "no exit tool";
  WrapUpFlags forcing;
  forcing.force_exit_tool = true;
  EXPECT_FALSE(admit_budget_wrap_up(subagent(), "exit_tool", retry, 5, forcing, "loop_top"));
  EXPECT_EQ(retry.iteration, 9u);
  EXPECT_FALSE(flags.wrap_up_spent);
  WrapUpFlags zero;
  retry.iteration = 0;
  EXPECT_TRUE(admit_budget_wrap_up(subagent(), "exit_tool", retry, 0, zero, "loop_top"));
  EXPECT_EQ(retry.iteration, 0u);
}

TEST(BudgetAdmission, CorrectiveRetryAtTheCap) {
  base::log::Capture logs;
  const auto runner = subagent();
  StreamRetryState retry;
  retry.iteration = 3;
  EXPECT_FALSE(admit_malformed_exit_corrective_retry(runner, "exit_tool", retry, 3, false, 1)) << "not forcing";
  EXPECT_FALSE(admit_malformed_exit_corrective_retry(runner, "exit_tool", retry, 3, true, 0)) << "nothing pending";
  EXPECT_FALSE(admit_malformed_exit_corrective_retry(turn_runner::TurnRunner{}, "exit_tool", retry, 3, true, 1));
  EXPECT_TRUE(admit_malformed_exit_corrective_retry(runner, "exit_tool", retry, 3, true, 2));
  EXPECT_EQ(retry.iteration, 2u);
  EXPECT_FALSE(admit_malformed_exit_corrective_retry(runner, "exit_tool", retry, 3, true, 2)) << "below the cap";
  retry.iteration = 3;
  EXPECT_TRUE(admit_malformed_exit_corrective_retry(runner, "exit_tool", retry, 3, true, 1)) << "again at a later cap";
  const auto lines =
      logs.lines_with_message("iteration cap reached with a pending malformed-exit corrective retry; admitting it");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"retries\":2"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl

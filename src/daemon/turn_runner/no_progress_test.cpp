#include "daemon/turn_runner/no_progress.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::turn_runner {
namespace {

using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;

TEST(NoProgressTracker, IdenticalFailures) {
  NoProgressTracker same_call;
  EXPECT_EQ(same_call.record_failure(7, 1), 1u);
  EXPECT_EQ(same_call.record_failure(7, 1), 1u) << "twice in one batch counts once";
  EXPECT_EQ(same_call.record_failure(7, 2), 2u);

  NoProgressTracker alternating;
  EXPECT_EQ(alternating.record_failure(1, 1), 1u);
  EXPECT_EQ(alternating.record_failure(2, 2), 1u);
  EXPECT_EQ(alternating.record_failure(1, 3), 1u);
}

TEST(NoProgressTracker, SuccessEndsFailureRunsButNotTheIdenticalCallRun) {
  NoProgressTracker tracker;
  tracker.record_failure(5, 1);
  tracker.record_failure(5, 2);
  tracker.record_validation_failure("file_edit", 1);
  tracker.record_validation_failure("grep", 2);
  EXPECT_EQ(tracker.record_success_for_tool(5, 3, "file_edit"), 3u) << "the same call made in a third batch";
  EXPECT_EQ(tracker.identical_failures(), 0u);
  EXPECT_EQ(tracker.validation_failures("file_edit"), 0u);
  EXPECT_EQ(tracker.validation_failures("grep"), 0u);
  EXPECT_EQ(tracker.record_failure(5, 4), 1u);
  EXPECT_EQ(tracker.identical_calls(), 4u);
}

TEST(NoProgressTracker, IdenticalCallsCountPerBatch) {
  NoProgressTracker tracker;
  for (std::uint32_t batch = 1; batch <= 5; ++batch) EXPECT_EQ(tracker.record_success_for_tool(9, batch, "ls"), batch);
  EXPECT_EQ(tracker.record_success_for_tool(9, 5, "ls"), 5u) << "a repeat within the batch";
  EXPECT_EQ(tracker.record_success_for_tool(8, 6, "ls"), 1u) << "a different call restarts the run";
  EXPECT_EQ(tracker.record_success_for_tool(9, 7, "ls"), 1u);
}

TEST(NoProgressTracker, ValidationAndExclusionCounts) {
  NoProgressTracker tracker;
  EXPECT_EQ(tracker.record_validation_failure("T", 1), 1u);
  EXPECT_EQ(tracker.record_validation_failure("T", 1), 1u);
  EXPECT_EQ(tracker.record_validation_failure("T", 2), 2u);
  EXPECT_EQ(tracker.record_validation_failure("U", 2), 1u);
  EXPECT_EQ(tracker.record_batch_exclusion_failure("ask"), 1u);
  EXPECT_EQ(tracker.record_batch_exclusion_failure("ask"), 2u) << "every rejection counts";
  tracker.clear_batch_exclusion_failures("ask");
  EXPECT_EQ(tracker.record_batch_exclusion_failure("ask"), 1u);
}

TEST(NoProgressTracker, ConsecutiveFailedBatches) {
  const ToolBatchSummary failed{{"grep", {true, false}}};
  const ToolBatchSummary both{{"grep", {true, true}}};
  NoProgressTracker tracker;
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{});
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{});
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), (Pairs{{"grep", 3}}));
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{}) << "nudged once";
  EXPECT_EQ(tracker.apply_tool_batch_summary(both), Pairs{}) << "failed and succeeded counts as succeeded";
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{});
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{});
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), (Pairs{{"grep", 3}}));
  EXPECT_EQ(tracker.apply_tool_batch_summary({{"grep", {false, false}}}), Pairs{}) << "neither flag: left alone";

  NoProgressTracker several;
  const ToolBatchSummary three{{"zeta", {true, false}}, {"Alpha", {true, false}}, {"beta", {true, false}}};
  several.apply_tool_batch_summary(three);
  several.apply_tool_batch_summary(three);
  EXPECT_EQ(several.apply_tool_batch_summary(three), (Pairs{{"Alpha", 3}, {"beta", 3}, {"zeta", 3}}));
}

TEST(NoProgressTracker, SuccessfulCallAllowsAnotherNudge) {
  NoProgressTracker tracker;
  const ToolBatchSummary failed{{"grep", {true, false}}};
  for (int i = 0; i < 3; ++i) tracker.apply_tool_batch_summary(failed);
  // A successful call forgets the nudge but not the count, which only a succeeded batch resets.
  tracker.record_success_for_tool(1, 10, "grep");
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), (Pairs{{"grep", 4}}));
  EXPECT_EQ(tracker.apply_tool_batch_summary(failed), Pairs{});
}

}  // namespace
}  // namespace ow::daemon::turn_runner

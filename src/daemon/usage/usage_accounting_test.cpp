#include <gtest/gtest.h>

#include "daemon/usage/usage_accounting.hpp"

namespace ow::daemon::usage {
namespace {

UsageSnapshot snapshot(std::uint32_t input, std::uint32_t output, std::optional<std::uint32_t> creation,
                       std::optional<std::uint32_t> read) {
  return UsageSnapshot{input, output, creation, read, core::UsageSource::provider};
}

TEST(UsageAccounting, OccupancyFollowsTheAccountingFamily) {
  const UsageSnapshot usage = snapshot(1000, 7, 200, 300);
  EXPECT_EQ(occupancy_tokens(usage, false), 1500u);
  EXPECT_EQ(occupancy_tokens(usage, true), 1000u);
  EXPECT_EQ(used_context_tokens(usage, false), 1507u);
  EXPECT_EQ(occupancy_tokens(snapshot(4'000'000'000u, 0, 400'000'000u, 0), false), 4294967295u);
}

TEST(UsageAccounting, ChunksFoldIntoPresentCounts) {
  UsageSnapshot usage = snapshot(10, 1, std::nullopt, std::nullopt);
  add_chunk(usage, 5, 2, std::nullopt, 5);
  EXPECT_EQ(usage, snapshot(15, 3, std::nullopt, 5));
  add_chunk(usage, 4294967295u, 0, 1, std::nullopt);
  EXPECT_EQ(usage, snapshot(4294967295u, 3, 1, 5));
}

TEST(UsageAccounting, EstimatesOnlyWhenNothingWasReported) {
  const UsageSnapshot estimated = with_estimated_input_when_unreported(UsageSnapshot{}, true, 5'000'000'000ull);
  EXPECT_EQ(estimated.input_tokens, 4294967295u);
  EXPECT_EQ(estimated.source, core::UsageSource::estimated);
  const UsageSnapshot reported = snapshot(0, 5, std::nullopt, 10);
  EXPECT_EQ(with_estimated_input_when_unreported(reported, false, 99), reported);
  EXPECT_EQ(with_estimated_input_when_unreported(UsageSnapshot{}, true, 0), UsageSnapshot{});
}

TEST(UsageAccounting, RingKeepsTheLast512Records) {
  std::deque<TurnUsageRecordV1> ring;
  for (int i = 0; i < 513; ++i) {
    push_turn_usage_record(ring, turn_usage_record_from_snapshot(snapshot(1, 1, std::nullopt, std::nullopt), 100, true, i));
  }
  EXPECT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.front().recorded_at, 1);
  EXPECT_EQ(ring.back().occupancy_ratio, 0.01f);
  EXPECT_EQ(turn_usage_record_from_snapshot(UsageSnapshot{}, 0, true, -5).recorded_at, 0);
  EXPECT_FALSE(turn_usage_record_from_snapshot(UsageSnapshot{}, 0, true, 1).occupancy_ratio);
}

TEST(UsageAccounting, CacheMissAlertNeedsAZeroReadAndFiftyThousandTokens) {
  struct Row {
    std::uint32_t input;
    std::optional<std::uint32_t> read;
    bool seen;
    bool alert;
  };
  const std::vector<Row> rows = {
      {49'999, 0, true, false}, {50'000, 0, true, true}, {50'000, 0, false, false},
      {50'000, std::nullopt, true, false}, {60'000, 1, true, false},
  };
  for (const Row& row : rows) {
    const auto answer = should_alert_cache_miss(snapshot(row.input, 0, std::nullopt, row.read), true, row.seen);
    EXPECT_EQ(answer.alert, row.alert) << row.input;
    EXPECT_EQ(answer.occupancy, row.input);
  }
}

}  // namespace
}  // namespace ow::daemon::usage

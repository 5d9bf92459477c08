// History token estimates: the threshold boundary arithmetic, the incremental cache and when it
// recounts, the sub-agent overhead cap, the threshold tests and the estimated usage forms.
#include <gtest/gtest.h>

#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/history_test_support.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

using namespace testing;

std::uint64_t tokens(const std::vector<Message>& messages, config::ModelVariant variant = config::ModelVariant::other) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += compaction_core::estimate_message_tokens(m, variant);
  return sum;
}

TEST(HistoryEstimates, ThresholdBoundary) {
  struct Row {
    std::optional<std::uint32_t> window;
    std::optional<float> threshold;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Row> rows = {
      {200000, std::nullopt, 170000},
      {200000, 0.95f, 196000},   // capped at 0.98
      {200000, 0.9f, 189999},    // 0.9f is 0.89999998
      {200000, 0.5f, 110000},
      {200000, -2.0f, 0},        // a negative ratio saturates at 0
      {std::nullopt, 0.5f, std::nullopt},
      {0, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(estimate_threshold_boundary(row.window, row.threshold), row.expected)
        << row.window.value_or(0) << " " << row.threshold.value_or(-1);
}

TEST(HistoryEstimates, IncrementalCountAndRecounts) {
  EstimateCache cache;
  std::vector<Message> history = {user("one two three"), assistant({text("four five")})};
  EXPECT_EQ(count_history_estimate(history, config::ModelVariant::other, cache), tokens(history));
  EXPECT_EQ(cache.counted_messages, 2u);

  // Appending counts only the new entries: a sum seeded with a marker shows it was continued.
  cache.token_sum += 1000;
  history.push_back(user("six"));
  EXPECT_EQ(count_history_estimate(history, config::ModelVariant::other, cache), tokens(history) + 1000);

  // A new fencepost recounts from it.
  history.push_back(fencepost());
  history.push_back(user("after the summary"));
  const std::vector<Message> visible(history.end() - 2, history.end());
  EXPECT_EQ(count_history_estimate(history, config::ModelVariant::other, cache), tokens(visible));
  EXPECT_EQ(cache.boundary, std::optional<std::uint64_t>(3));

  // Another tokenizer recounts.
  cache.token_sum += 1000;
  EXPECT_EQ(count_history_estimate(history, config::ModelVariant::claude, cache), tokens(visible, config::ModelVariant::claude));

  // A shorter history (a rewind) recounts.
  cache.token_sum += 1000;
  history.resize(2);
  EXPECT_EQ(count_history_estimate(history, config::ModelVariant::claude, cache),
            tokens(history, config::ModelVariant::claude));
}

TEST(HistoryEstimates, RunnerCacheAndThresholdTests) {
  turn_runner::TurnRunner runner;
  runner.model.model.context_window = 1000;
  std::vector<Message> history = {user(std::string(600, 'x'))};   // 201 tokens by characters
  runner.emitter.conversation->set(history);
  const std::uint64_t estimate = cached_estimate_history_tokens(runner);
  EXPECT_EQ(estimate, tokens(history));
  EXPECT_EQ(runner.attempt.history_estimate->get().counted_messages, 1u);

  // Boundary 850: the estimate plus the overhead against it.
  EXPECT_FALSE(estimate_over_threshold(runner, 850 - estimate - 1));
  EXPECT_TRUE(estimate_under_threshold(runner, 850 - estimate - 1));
  EXPECT_TRUE(estimate_over_threshold(runner, 850 - estimate));
  EXPECT_FALSE(estimate_under_threshold(runner, 850 - estimate));

  runner.model.model.context_window = std::nullopt;
  EXPECT_FALSE(estimate_over_threshold(runner, 1'000'000));
  EXPECT_FALSE(estimate_under_threshold(runner, 0));

  clear_cached_history_estimate(runner);
  EXPECT_EQ(runner.attempt.history_estimate->get(), EstimateCache{});
}

TEST(HistoryEstimates, SubagentOverheadCap) {
  turn_runner::TurnRunner main;
  main.model.model.context_window = 100000;
  EXPECT_EQ(effective_overhead_calibration(main, 30000), 30000u);

  turn_runner::TurnRunner sub;
  sub.identity.subagent_handle = "h1";
  sub.model.model.context_window = 100000;
  EXPECT_EQ(effective_overhead_calibration(sub, 30000), 20000u);
  EXPECT_EQ(effective_overhead_calibration(sub, 1000), 1000u);
  sub.model.model.context_window = 0;
  EXPECT_EQ(effective_overhead_calibration(sub, 30000), 0u);
  sub.model.model.context_window = std::nullopt;
  EXPECT_EQ(effective_overhead_calibration(sub, 30000), 30000u);
}

TEST(HistoryEstimates, UsageWithHistoryEstimate) {
  const std::vector<Message> history = {user("some words here")};
  const std::uint64_t estimate = tokens(history);
  const usage::UsageSnapshot estimated = estimated_usage_snapshot(estimate);
  EXPECT_EQ(estimated.source, core::UsageSource::estimated);
  EXPECT_EQ(estimated.output_tokens, 0u);
  EXPECT_EQ(estimated_usage_snapshot(std::uint64_t{1} << 40).input_tokens, 4294967295u);

  usage::UsageSnapshot reported;
  reported.output_tokens = 7;
  reported.cache_read_input_tokens = 50;
  EstimateCache cache;
  // Cache reads count as occupancy unless excluded.
  EXPECT_EQ(usage_with_history_estimate(reported, history, config::ModelVariant::other, false, cache), reported);
  EXPECT_EQ(usage_with_history_estimate(reported, history, config::ModelVariant::other, true, cache), estimated);
  reported.input_tokens = 10;
  EXPECT_EQ(usage_with_history_estimate(reported, history, config::ModelVariant::other, true, cache), reported);
  EXPECT_EQ(usage_with_history_estimate(std::nullopt, history, config::ModelVariant::other, false, cache), estimated);
  EstimateCache empty_cache;
  EXPECT_EQ(usage_with_history_estimate(std::nullopt, {}, config::ModelVariant::other, false, empty_cache), std::nullopt);

  EXPECT_EQ(estimate_stable_usage_for_history(history, config::ModelVariant::other), estimated);
  EXPECT_EQ(estimate_stable_usage_for_owned_history({}, config::ModelVariant::other), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::provider_history

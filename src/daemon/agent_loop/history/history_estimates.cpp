#include "daemon/agent_loop/history/history_estimates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"

namespace ow::daemon::agent_loop::provider_history {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

std::uint64_t saturate_to_u64(double value) {
  if (!(value > 0)) return 0;   // negative and not-a-number
  if (value >= 18446744073709551616.0) return kMaxU64;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t count_history_estimate(std::span<const core::Message> history, config::ModelVariant tokenizer,
                                     EstimateCache& cache) {
  // The counted prefix is taken as unchanged (a replaced history resets the cache), so only the
  // entries after it can hold a newer boundary: the scan stays proportional to what was appended.
  std::optional<std::size_t> boundary;
  if (cache.estimator && history.size() >= cache.counted_messages) {
    const std::size_t counted = static_cast<std::size_t>(cache.counted_messages);
    if (auto in_tail = provider_visibility_boundary_start(history.subspan(counted))) {
      boundary = counted + *in_tail;
    } else if (cache.boundary) {
      boundary = static_cast<std::size_t>(*cache.boundary);
    }
  } else {
    boundary = provider_visibility_boundary_start(history);
  }
  const std::optional<std::uint64_t> boundary64 =
      boundary ? std::optional<std::uint64_t>(*boundary) : std::optional<std::uint64_t>();
  const std::string_view tokenizer_name = config::as_str(tokenizer);
  const bool continues = cache.boundary == boundary64 && history.size() >= cache.counted_messages &&
                         cache.estimator.has_value() && *cache.estimator == tokenizer_name;
  std::size_t from = 0;
  if (continues) {
    from = static_cast<std::size_t>(cache.counted_messages);
  } else {
    cache.boundary = boundary64;
    cache.token_sum = 0;
    cache.estimator = std::string(tokenizer_name);
    from = boundary.value_or(0);
  }
  std::uint64_t sum = cache.token_sum;
  for (std::size_t i = from; i < history.size(); ++i)
    sum = saturating_add(sum, compaction_core::estimate_message_tokens(history[i], tokenizer));
  cache.token_sum = sum;
  cache.counted_messages = history.size();
  return sum;
}

std::uint64_t cached_estimate_history_tokens(const turn_runner::TurnRunner& runner) {
  const config::ModelVariant tokenizer = runner.model.model.variant;
  const auto& slot = runner.attempt.history_estimate;
  return runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    return slot->with([&](EstimateCache& cache) { return count_history_estimate(conversation, tokenizer, cache); });
  });
}

void clear_cached_history_estimate(const turn_runner::TurnRunner& runner) {
  runner.attempt.history_estimate->set(EstimateCache{});
}

std::optional<std::uint64_t> estimate_threshold_boundary(std::optional<std::uint32_t> context_window,
                                                         std::optional<float> compaction_threshold) {
  if (!context_window || *context_window == 0) return std::nullopt;
  // Widened from the float as stored: a configured 0.9 is 0.89999998, so 200000 gives 189999.
  const double ratio =
      compaction_threshold ? std::min(static_cast<double>(*compaction_threshold) + 0.05, 0.98) : 0.85;
  return saturate_to_u64(static_cast<double>(*context_window) * ratio);
}

std::uint64_t effective_overhead_calibration(const turn_runner::TurnRunner& runner, std::uint64_t overhead) {
  if (runner.is_main_session()) return overhead;
  const std::optional<std::uint32_t> window = runner.effective_context_window();
  if (!window) return overhead;
  if (*window == 0) return 0;
  return std::min(overhead, static_cast<std::uint64_t>(static_cast<double>(*window) * 0.2));
}

namespace {

std::optional<std::pair<std::uint64_t, std::uint64_t>> estimate_and_boundary(const turn_runner::TurnRunner& runner,
                                                                             std::uint64_t overhead) {
  const std::optional<std::uint32_t> window = runner.effective_context_window();
  if (!window || *window == 0) return std::nullopt;
  const std::optional<std::uint64_t> boundary = estimate_threshold_boundary(window, runner.model.model.compaction_threshold);
  if (!boundary) return std::nullopt;
  const std::uint64_t estimate =
      saturating_add(effective_overhead_calibration(runner, overhead), cached_estimate_history_tokens(runner));
  return std::pair{estimate, *boundary};
}

}  // namespace

bool estimate_over_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead) {
  const auto test = estimate_and_boundary(runner, overhead);
  return test && test->first >= test->second;
}

bool estimate_under_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead) {
  const auto test = estimate_and_boundary(runner, overhead);
  return test && test->first < test->second;
}

usage::UsageSnapshot estimated_usage_snapshot(std::uint64_t estimate) {
  usage::UsageSnapshot snapshot;
  snapshot.input_tokens = static_cast<std::uint32_t>(std::min(estimate, kMaxU32));
  snapshot.source = core::UsageSource::estimated;
  return snapshot;
}

std::optional<usage::UsageSnapshot> estimate_stable_usage_for_history(std::span<const core::Message> history,
                                                                       config::ModelVariant tokenizer) {
  const std::uint64_t estimate = compaction_core::estimate_history_tokens(history, tokenizer);
  if (estimate == 0) return std::nullopt;
  return estimated_usage_snapshot(estimate);
}

std::optional<usage::UsageSnapshot> estimate_stable_usage_for_owned_history(std::vector<core::Message> history,
                                                                             config::ModelVariant tokenizer) {
  return estimate_stable_usage_for_history(history, tokenizer);
}

std::optional<usage::UsageSnapshot> usage_with_history_estimate(std::optional<usage::UsageSnapshot> reported,
                                                                std::span<const core::Message> history,
                                                                config::ModelVariant tokenizer,
                                                                bool cache_excluded_from_occupancy,
                                                                EstimateCache& cache) {
  const std::uint64_t estimate = count_history_estimate(history, tokenizer, cache);
  if (!reported) {
    if (estimate == 0) return std::nullopt;
    return estimated_usage_snapshot(estimate);
  }
  std::uint64_t occupancy = reported->input_tokens;
  if (!cache_excluded_from_occupancy)
    occupancy += std::uint64_t{reported->cache_creation_input_tokens.value_or(0)} +
                 reported->cache_read_input_tokens.value_or(0);
  if (estimate > 0 && occupancy == 0) return estimated_usage_snapshot(estimate);
  return reported;
}

}  // namespace ow::daemon::agent_loop::provider_history

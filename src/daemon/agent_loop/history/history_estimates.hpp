// Token estimates of the provider-visible part of a history and the threshold tests built on
// them. The runner's estimate is incremental: entries appended since the last count are added
// to the cached sum; a new visibility boundary, a shorter history or another tokenizer starts
// the count again from the boundary.
//
// Lock order: the runner's conversation, then its estimate cache (both here and nowhere else
// nested); nothing else is taken inside.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/model.hpp"
#include "core/message/message.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "daemon/usage/usage.hpp"

namespace ow::daemon::agent_loop::provider_history {

using EstimateCache = daemon::history::HistoryEstimateCache;

// The estimate of `history` continued from `cache` where it still applies, stored back into it.
// The caller holds whatever guards the history and the cache.
std::uint64_t count_history_estimate(std::span<const core::Message> history, config::ModelVariant tokenizer,
                                     EstimateCache& cache);

// The runner's conversation under its lock, then the cache under its own.
std::uint64_t cached_estimate_history_tokens(const turn_runner::TurnRunner& runner);
// Forgets the counted prefix; the next estimate recounts.
void clear_cached_history_estimate(const turn_runner::TurnRunner& runner);

// window × min(threshold + 0.05, 0.98), or × 0.85 without a threshold, in double precision
// from the 32-bit value and saturated to 64 bits; none for an unknown or 0 window.
std::optional<std::uint64_t> estimate_threshold_boundary(std::optional<std::uint32_t> context_window,
                                                         std::optional<float> compaction_threshold);
// Unchanged for the main session; a sub-agent's at most a fifth of its known window.
std::uint64_t effective_overhead_calibration(const turn_runner::TurnRunner& runner, std::uint64_t overhead);
// Overhead plus the cached history estimate against the boundary; both false without a boundary.
bool estimate_over_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead);
bool estimate_under_threshold(const turn_runner::TurnRunner& runner, std::uint64_t overhead);

// An estimated snapshot: input min(estimate, 4294967295), no output, no cache counts.
usage::UsageSnapshot estimated_usage_snapshot(std::uint64_t estimate);
// None when the estimate is 0.
std::optional<usage::UsageSnapshot> estimate_stable_usage_for_history(std::span<const core::Message> history,
                                                                       config::ModelVariant tokenizer);
std::optional<usage::UsageSnapshot> estimate_stable_usage_for_owned_history(std::vector<core::Message> history,
                                                                             config::ModelVariant tokenizer);
// Reported usage with no input occupancy gets the estimate instead; without a report, the
// estimate (none when 0).
std::optional<usage::UsageSnapshot> usage_with_history_estimate(std::optional<usage::UsageSnapshot> reported,
                                                                std::span<const core::Message> history,
                                                                config::ModelVariant tokenizer,
                                                                bool cache_excluded_from_occupancy,
                                                                EstimateCache& cache);

}  // namespace ow::daemon::agent_loop::provider_history

// Usage arithmetic: how many tokens occupy the context window under either accounting
// convention, folding streamed usage chunks, and the per-turn record kept in the ring of the
// last 512 turns. Every token sum saturates at the largest 32-bit value.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "daemon/usage/usage.hpp"

namespace ow::daemon::usage {

inline constexpr std::size_t kTurnUsageRingLimit = 512;
inline constexpr std::uint32_t kCacheMissAlertOccupancy = 50'000;

std::uint32_t occupancy_tokens(const UsageSnapshot& usage, bool input_includes_cache);
std::uint32_t used_context_tokens(const UsageSnapshot& usage, bool input_includes_cache);
// An estimated snapshot when the provider reported no input and the estimate is not zero.
UsageSnapshot with_estimated_input_when_unreported(const UsageSnapshot& usage, bool input_includes_cache,
                                                   std::uint64_t estimate);
void add_chunk(UsageSnapshot& usage, std::uint32_t input, std::uint32_t output,
               std::optional<std::uint32_t> cache_creation, std::optional<std::uint32_t> cache_read);

TurnUsageRecordV1 turn_usage_record_from_snapshot(const UsageSnapshot& usage, std::optional<std::uint32_t> context_window,
                                                  bool input_includes_cache, std::int64_t now_unix_millis);
void push_turn_usage_record(std::deque<TurnUsageRecordV1>& ring, TurnUsageRecordV1 record);

struct CacheMissAlert {
  bool alert = false;
  std::uint32_t occupancy = 0;
  friend bool operator==(const CacheMissAlert&, const CacheMissAlert&) = default;
};
// Alert only on a reported cache read of exactly 0, for a prefix seen with a hit, at 50000+ tokens.
CacheMissAlert should_alert_cache_miss(const UsageSnapshot& usage, bool input_includes_cache, bool prefix_seen_with_hit);

}  // namespace ow::daemon::usage

#include "daemon/usage/usage_accounting.hpp"

#include <algorithm>
#include <limits>

namespace ow::daemon::usage {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

std::uint32_t occupancy_tokens(const UsageSnapshot& usage, bool input_includes_cache) {
  if (input_includes_cache) return usage.input_tokens;
  return sat_add(sat_add(usage.input_tokens, usage.cache_creation_input_tokens.value_or(0)),
                 usage.cache_read_input_tokens.value_or(0));
}

std::uint32_t used_context_tokens(const UsageSnapshot& usage, bool input_includes_cache) {
  return sat_add(occupancy_tokens(usage, input_includes_cache), usage.output_tokens);
}

UsageSnapshot with_estimated_input_when_unreported(const UsageSnapshot& usage, bool input_includes_cache,
                                                   std::uint64_t estimate) {
  if (estimate == 0 || occupancy_tokens(usage, input_includes_cache) != 0) return usage;
  UsageSnapshot out;
  out.input_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(estimate, kMax));
  out.source = core::UsageSource::estimated;
  return out;
}

void add_chunk(UsageSnapshot& usage, std::uint32_t input, std::uint32_t output,
               std::optional<std::uint32_t> cache_creation, std::optional<std::uint32_t> cache_read) {
  usage.input_tokens = sat_add(usage.input_tokens, input);
  usage.output_tokens = sat_add(usage.output_tokens, output);
  if (cache_creation) usage.cache_creation_input_tokens = sat_add(usage.cache_creation_input_tokens.value_or(0), *cache_creation);
  if (cache_read) usage.cache_read_input_tokens = sat_add(usage.cache_read_input_tokens.value_or(0), *cache_read);
}

TurnUsageRecordV1 turn_usage_record_from_snapshot(const UsageSnapshot& usage, std::optional<std::uint32_t> context_window,
                                                  bool input_includes_cache, std::int64_t now_unix_millis) {
  TurnUsageRecordV1 record;
  record.recorded_at = std::max<std::int64_t>(now_unix_millis, 0);
  record.input_tokens = usage.input_tokens;
  if (usage.cache_read_input_tokens) record.cache_read_input_tokens = *usage.cache_read_input_tokens;
  record.output_tokens = usage.output_tokens;
  if (context_window && *context_window != 0) {
    record.occupancy_ratio =
        static_cast<float>(occupancy_tokens(usage, input_includes_cache)) / static_cast<float>(*context_window);
  }
  return record;
}

void push_turn_usage_record(std::deque<TurnUsageRecordV1>& ring, TurnUsageRecordV1 record) {
  while (ring.size() >= kTurnUsageRingLimit) ring.pop_front();
  ring.push_back(std::move(record));
}

CacheMissAlert should_alert_cache_miss(const UsageSnapshot& usage, bool input_includes_cache, bool prefix_seen_with_hit) {
  const std::uint32_t occupancy = occupancy_tokens(usage, input_includes_cache);
  const bool alert = usage.cache_read_input_tokens == std::optional<std::uint32_t>(0) && prefix_seen_with_hit &&
                     occupancy >= kCacheMissAlertOccupancy;
  return CacheMissAlert{alert, occupancy};
}

}  // namespace ow::daemon::usage

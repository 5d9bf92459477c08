// Token usage the daemon keeps per session: the snapshot of the last provider call and one
// record per completed turn (the recent-usage window). Both are cached on disk beside the log.
#pragma once

#include <cstdint>
#include <optional>

#include "base/record/decl.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::daemon::usage {

struct UsageSnapshot {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_creation_input_tokens;   // written as null when absent
  std::optional<std::uint32_t> cache_read_input_tokens;       // written as null when absent
  core::UsageSource source = core::UsageSource::provider;

  // Any input-side number above 0; output tokens alone do not count.
  bool has_input_occupancy_signal() const {
    return input_tokens > 0 || cache_creation_input_tokens.value_or(0) > 0 || cache_read_input_tokens.value_or(0) > 0;
  }
  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};
OW_RL_DECLARE(UsageSnapshot);

struct TurnUsageRecordV1 {
  std::int64_t recorded_at = 0;   // milliseconds since the Unix epoch, never below 0
  std::uint64_t input_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;   // written as null when absent
  std::uint64_t output_tokens = 0;
  std::optional<float> occupancy_ratio;                   // written as null when absent
  friend bool operator==(const TurnUsageRecordV1&, const TurnUsageRecordV1&) = default;
};
OW_RL_DECLARE(TurnUsageRecordV1);

}  // namespace ow::daemon::usage

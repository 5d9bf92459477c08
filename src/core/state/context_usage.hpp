// How full the model's context is: the stable completed-context gauge, and for a provider-native
// compaction window its boundary, the measured occupancy and the compaction call's own usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/content/native_compaction.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::core {

struct ContextUsageSnapshot {
  std::uint32_t used_tokens = 0;
  std::uint32_t limit_tokens = 0;
  UsageSource source = UsageSource::provider;   // a missing member reads as provider
  std::optional<std::uint32_t> effective_limit_tokens;
  std::optional<std::uint32_t> fixed_overhead_tokens;
  bool usage_includes_fixed_overhead = false;   // true exactly for provider telemetry when written here
  friend bool operator==(const ContextUsageSnapshot&, const ContextUsageSnapshot&) = default;
};
OW_RL_DECLARE(ContextUsageSnapshot);

// Never a number made up from encrypted content: an unmeasured window says so.
struct NativeOccupancyStateV1 {
  struct Unmeasured {
    friend bool operator==(const Unmeasured&, const Unmeasured&) = default;
  };
  struct NeedsPortableConversion {
    friend bool operator==(const NeedsPortableConversion&, const NeedsPortableConversion&) = default;
  };
  struct Measured {
    std::uint32_t input_tokens = 0;
    std::uint32_t suffix_baseline_tokens = 0;
    friend bool operator==(const Measured&, const Measured&) = default;
  };
  std::variant<Unmeasured, NeedsPortableConversion, Measured> value;
  friend bool operator==(const NativeOccupancyStateV1&, const NativeOccupancyStateV1&) = default;
};
OW_RL_DECLARE(NativeOccupancyStateV1);

struct NativeContextStateV1 {
  CompactionId boundary_id;
  rl::Timestamp emitted_at;
  std::string protocol;
  NativeOccupancyStateV1 occupancy;
  NativeCompactionUsageV1 compaction_usage;
  friend bool operator==(const NativeContextStateV1&, const NativeContextStateV1&) = default;
};
OW_RL_DECLARE(NativeContextStateV1);

}  // namespace ow::core

// Prompt-prefix fingerprints and the session's record of recent cache hits. An attempt keeps
// the generation it started under; an invalidation raises it, so attempts started before the
// invalidation neither alert nor record.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/digest.hpp"
#include "daemon/usage/usage_accounting.hpp"

namespace ow::providers {
struct TurnRequest;
}

namespace ow::daemon::cache_tracking {

inline constexpr std::size_t kRecentHitLimit = 4;
inline constexpr std::string_view kMainNamespace = "main";

struct CachePrefixFingerprint {
  base::Blake3Digest digest{};
  // `name_space` is "main" for the main session, the sub-agent handle otherwise.
  static CachePrefixFingerprint from_request(const providers::TurnRequest& request, std::string_view name_space);
  friend bool operator==(const CachePrefixFingerprint&, const CachePrefixFingerprint&) = default;
};

struct CacheHitState {
  std::deque<CachePrefixFingerprint> recent_hits;   // oldest first, no duplicates
  std::uint64_t generation = 0;

  void record_hit(const CachePrefixFingerprint& fingerprint);
  bool matches_hit(const CachePrefixFingerprint& fingerprint) const;
  void hard_invalidate();
};

// The fingerprint of an attempt's request and the generation it was taken under.
struct PendingCacheFingerprint {
  CachePrefixFingerprint fingerprint;
  std::uint64_t generation = 0;
};

// After an attempt's usage is known: records a hit and answers whether to alert. Nothing
// happens (no alert) when the session was invalidated since the attempt started.
usage::CacheMissAlert observe_attempt_usage(CacheHitState& state, const PendingCacheFingerprint& pending,
                                            const usage::UsageSnapshot& usage, bool input_includes_cache);

}  // namespace ow::daemon::cache_tracking

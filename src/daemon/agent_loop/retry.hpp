// Whether, and after how long, a failed provider request is tried again: the veto of retries
// before the first chunk, the delay ladders, the error summaries shown while waiting and the two
// auxiliary backoffs. Every rule is total; "no retry" is an ordinary answer.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "config/daemon.hpp"
#include "config/loader/environment.hpp"
#include "config/provider.hpp"
#include "core/error/provider_error.hpp"
#include "core/options/request_option_assignments.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {

struct StreamRetryState;

// Per-request stream timing. Its fields in order: first-chunk idle, inter-chunk idle and
// lifetime seconds, then the flag that allows retries before the first chunk.
using RequestTimingPolicy = core::RequestTimingPolicy;
inline std::optional<std::uint64_t> first_chunk_idle_secs(const RequestTimingPolicy& p) {
  return p.stream_idle_timeout_secs;
}
inline std::optional<std::uint64_t> inter_chunk_idle_secs(const RequestTimingPolicy& p) {
  return p.first_event_timeout_secs;
}
inline std::optional<std::uint64_t> lifetime_secs(const RequestTimingPolicy& p) { return p.total_timeout_secs; }
inline bool retry_before_first_chunk(const RequestTimingPolicy& p) { return p.disable_fast_retry_veto; }

// A non-negative span in whole seconds and nanoseconds: wide enough for any override (the
// runtime's Duration holds only about 292 years of nanoseconds) and exact under division.
struct LoopDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;   // below 1e9

  static LoopDuration from_secs(std::uint64_t s) { return {s, 0}; }
  static LoopDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  // Saturating at the largest 64-bit count.
  std::uint64_t as_millis() const;
  // Saturating at the runtime's largest Duration.
  rt::Duration to_runtime() const;
  // Exact to the nanosecond; the divisor must not be 0.
  LoopDuration divided_by(std::uint32_t divisor) const;
  friend auto operator<=>(const LoopDuration&, const LoopDuration&) = default;
};

// The turn's random source: one per turn. Tests pin it to its extremes.
class TurnRandom {
 public:
  virtual ~TurnRandom() = default;
  virtual std::uint64_t next_u64() = 0;
  // Uniform in [0, bound); bound > 0.
  std::uint64_t below(std::uint64_t bound);
};

// Seeded from the operating system.
class SeededTurnRandom final : public TurnRandom {
 public:
  SeededTurnRandom();
  std::uint64_t next_u64() override { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

struct RetryVetoPolicy {
  std::chrono::seconds fast_failure_threshold{100};
  bool vetoes_stream_start_retries = false;
  bool exempts_fast_failures = false;

  // `api_type` absent: the provider is not configured.
  static RetryVetoPolicy from_timing_policy(const config::Environment& env,
                                            const std::optional<RequestTimingPolicy>& policy,
                                            std::optional<config::ApiType> api_type);
  // "slow_failure" or "policy".
  std::string_view veto_reason(rt::Duration elapsed) const;
  friend bool operator==(const RetryVetoPolicy&, const RetryVetoPolicy&) = default;
};

bool retry_veto_active(const RetryVetoPolicy& policy, const core::ProviderError& error, rt::Duration elapsed);

inline constexpr std::uint32_t kRateLimitLadderMaxRetries = 24;

struct RetryDelay {
  LoopDuration delay;
  std::uint32_t max_retries = 0;   // reported to clients
  friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

// `window_elapsed`: time since the no-hint rate-limit window opened (0 when it has not).
std::optional<RetryDelay> compute_retry_delay(const core::ProviderError& error, std::uint64_t attempt,
                                              const config::RetryConfig& config, rt::Duration window_elapsed,
                                              std::uint64_t window_secs, TurnRandom& random);

// The veto first, then the delay with the window measured on `now`.
std::optional<RetryDelay> provider_retry_decision(const core::ProviderError& error, std::uint64_t attempt,
                                                  const StreamRetryState& state, const config::RetryConfig& config,
                                                  const RetryVetoPolicy& veto, rt::Duration elapsed,
                                                  std::uint64_t window_secs, rt::Instant now, TurnRandom& random);

// Opens the no-hint rate-limit window at the first accepted retry on that ladder.
void mark_rate_limit_retry_accepted(StreamRetryState& state, bool on_rate_limit_ladder, rt::Instant now);

// True for a rate limit without a retry-after hint (the ladder that max_retries does not bound).
bool is_rate_limit_ladder_error(const core::ProviderError& error);

// "{kind}: {display}" with the display cut to 128 characters plus "…".
std::string error_summary(const core::ProviderError& error);
// The snake_case kind name ("rate_limited", ..., "other").
std::string_view error_kind_name(const core::ProviderError& error);

// The computed backoff with `base_ms` and `cap_ms` in place of the configuration's.
LoopDuration idle_stall_backoff(std::uint64_t attempt, std::uint64_t base_ms, std::uint64_t cap_ms,
                                TurnRandom& random);

// 250 ms plus 0 to 99 ms.
LoopDuration malformed_tool_json_retry_delay(TurnRandom& random);

struct MalformedToolJsonSummary {
  std::string tool_name;
  std::uint64_t block_index = 0;
  std::uint64_t json_length = 0;
  std::string error;
};
std::string malformed_tool_json_error_summary(const MalformedToolJsonSummary& record);

bool is_native_portable_conversion_required(const core::ProviderError& error);

}  // namespace ow::daemon::agent_loop

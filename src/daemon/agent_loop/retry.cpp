#include "daemon/agent_loop/retry.hpp"

#include <algorithm>
#include <limits>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"

namespace ow::daemon::agent_loop {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRateLimitLadderSecs[] = {30, 60, 120, 240, 480, 960};
constexpr std::uint64_t kLongRateLimitDelayMs = 1200000;
constexpr std::uint64_t kRetryAfterCapSecs = 900;
constexpr std::size_t kSummaryChars = 128;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax64 / a) return kMax64;
  return a * b;
}

std::uint64_t saturating_add_retry(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// base × 2^(attempt − 1), capped, then equal jitter; never below 1 ms.
std::uint64_t computed_backoff_ms(std::uint64_t attempt, std::uint64_t base_ms, std::uint64_t cap_ms,
                                  TurnRandom& random) {
  const std::uint64_t shift = std::min<std::uint64_t>(attempt == 0 ? 0 : attempt - 1, 31);
  std::uint64_t raw = saturating_mul(base_ms, std::uint64_t{1} << shift);
  if (base_ms != 0 && (std::uint64_t{1} << shift) > kMax64 / base_ms) raw = cap_ms;
  raw = std::min(raw, cap_ms);
  // Equal jitter, raw × (0.5 + 0.5 × u) truncated, kept in integers so the top stays below raw.
  const std::uint64_t half = raw / 2;
  const std::uint64_t jittered = raw - half == 0 ? half : half + random.below(raw - half);
  return std::max<std::uint64_t>(jittered, 1);
}

}  // namespace

std::uint64_t LoopDuration::as_millis() const {
  return saturating_add_retry(saturating_mul(secs, 1000), nanos / 1000000);
}

rt::Duration LoopDuration::to_runtime() const {
  constexpr auto kMaxRep = std::numeric_limits<rt::Duration::rep>::max();
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(kMaxRep / 1000000000);
  if (secs > kMaxSecs) return rt::Duration::max();
  const auto whole = std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
  const auto rest = std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(nanos));
  if (whole.count() > kMaxRep - rest.count()) return rt::Duration::max();
  return whole + rest;
}

LoopDuration LoopDuration::divided_by(std::uint32_t divisor) const {
  // Seconds first, then the remainder carried into nanoseconds, as integer division of a
  // (seconds, nanoseconds) pair does.
  const std::uint64_t q_secs = secs / divisor;
  const std::uint64_t carry = secs - q_secs * divisor;
  const std::uint64_t extra_nanos = carry * 1000000000ULL / divisor;
  const std::uint64_t rest_nanos = (carry * 1000000000ULL % divisor + nanos) / divisor;
  std::uint64_t total_nanos = extra_nanos + rest_nanos;
  return LoopDuration{q_secs + total_nanos / 1000000000ULL, static_cast<std::uint32_t>(total_nanos % 1000000000ULL)};
}

std::uint64_t TurnRandom::below(std::uint64_t bound) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * bound) >> 64);
}

SeededTurnRandom::SeededTurnRandom() : engine_(base::random_u64()) {}

RetryVetoPolicy RetryVetoPolicy::from_timing_policy(const config::Environment& env,
                                                    const std::optional<RequestTimingPolicy>& policy,
                                                    std::optional<config::ApiType> api_type) {
  RetryVetoPolicy veto;
  veto.vetoes_stream_start_retries = policy.has_value() && !retry_before_first_chunk(*policy);
  veto.exempts_fast_failures = veto.vetoes_stream_start_retries && api_type &&
                               (*api_type == config::ApiType::OpenAi || *api_type == config::ApiType::CodexResponses);
  std::uint64_t threshold = 100;
  if (auto text = env.var(kFastFailureThresholdVar); text && parse_override_u64(*text)) {
    threshold = *parse_override_u64(*text);
  } else if (policy && first_chunk_idle_secs(*policy)) {
    threshold = *first_chunk_idle_secs(*policy) / 6;
  }
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  veto.fast_failure_threshold = std::chrono::seconds(static_cast<std::int64_t>(std::min(threshold, kMaxSecs)));
  return veto;
}

std::string_view RetryVetoPolicy::veto_reason(rt::Duration elapsed) const {
  if (exempts_fast_failures && elapsed >= fast_failure_threshold) return "slow_failure";
  return "policy";
}

bool retry_veto_active(const RetryVetoPolicy& policy, const core::ProviderError& error, rt::Duration elapsed) {
  if (!policy.vetoes_stream_start_retries) return false;
  if (!policy.exempts_fast_failures) return true;
  if (std::holds_alternative<core::ProviderError::RateLimited>(error.v)) return false;
  return elapsed >= policy.fast_failure_threshold;
}

bool is_rate_limit_ladder_error(const core::ProviderError& error) {
  const auto* r = std::get_if<core::ProviderError::RateLimited>(&error.v);
  return r && !r->retry_after_seconds;
}

std::optional<RetryDelay> compute_retry_delay(const core::ProviderError& error, std::uint64_t attempt,
                                              const config::RetryConfig& config, rt::Duration window_elapsed,
                                              std::uint64_t window_secs, TurnRandom& random) {
  if (config.max_retries == 0) return std::nullopt;
  if (!core::is_retryable(error)) return std::nullopt;
  if (is_rate_limit_ladder_error(error)) {
    if (attempt > kRateLimitLadderMaxRetries) return std::nullopt;
    if (attempt >= 1 && attempt <= 6) {
      return RetryDelay{LoopDuration::from_secs(kRateLimitLadderSecs[attempt - 1]), kRateLimitLadderMaxRetries};
    }
    const auto elapsed_secs = std::chrono::duration_cast<std::chrono::seconds>(window_elapsed).count();
    if (elapsed_secs < 0 || static_cast<std::uint64_t>(elapsed_secs) >= window_secs) return std::nullopt;
    // 1,200,000 ms × [0.75, 1.25), truncated.
    const std::uint64_t ms = kLongRateLimitDelayMs * 3 / 4 + random.below(kLongRateLimitDelayMs / 2);
    return RetryDelay{LoopDuration::from_millis(ms), kRateLimitLadderMaxRetries};
  }
  if (attempt > config.max_retries) return std::nullopt;
  if (const auto* r = std::get_if<core::ProviderError::RateLimited>(&error.v)) {
    const auto hint = static_cast<std::uint64_t>(std::clamp<std::int64_t>(*r->retry_after_seconds, 0,
                                                                          static_cast<std::int64_t>(kRetryAfterCapSecs)));
    const std::uint64_t ms = saturating_add_retry(saturating_add_retry(hint * 1000, 5000), random.below(500));
    return RetryDelay{LoopDuration::from_millis(ms), config.max_retries};
  }
  const std::uint64_t ms = computed_backoff_ms(attempt, config.base_delay_ms, config.max_computed_delay_ms, random);
  return RetryDelay{LoopDuration::from_millis(ms), config.max_retries};
}

std::optional<RetryDelay> provider_retry_decision(const core::ProviderError& error, std::uint64_t attempt,
                                                  const StreamRetryState& state, const config::RetryConfig& config,
                                                  const RetryVetoPolicy& veto, rt::Duration elapsed,
                                                  std::uint64_t window_secs, rt::Instant now, TurnRandom& random) {
  if (retry_veto_active(veto, error, elapsed)) return std::nullopt;
  rt::Duration window_elapsed{0};
  if (state.rate_limit_window_started_at && now > *state.rate_limit_window_started_at) {
    window_elapsed = now - *state.rate_limit_window_started_at;
  }
  return compute_retry_delay(error, attempt, config, window_elapsed, window_secs, random);
}

void mark_rate_limit_retry_accepted(StreamRetryState& state, bool on_rate_limit_ladder, rt::Instant now) {
  if (on_rate_limit_ladder && !state.rate_limit_window_started_at) state.rate_limit_window_started_at = now;
}

std::string_view error_kind_name(const core::ProviderError& error) {
  static constexpr std::string_view kNames[] = {
      "rate_limited", "auth_failed", "login_required", "model_not_found", "account_model_mismatch", "context_too_large",
      "instructions_too_large", "transport", "protocol_malformed", "canceled", "iteration_cap_reached", "other"};
  static_assert(std::size(kNames) == std::variant_size_v<core::provider_error::Kinds>);
  return kNames[error.v.index()];
}

std::string error_summary(const core::ProviderError& error) {
  const std::string text = error.display();
  std::string out(error_kind_name(error));
  out += ": ";
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kSummaryChars) {
    i = base::ceil_char_boundary(text, i + 1);
    ++chars;
  }
  out.append(text, 0, i);
  if (i < text.size()) out += "\u2026";
  return out;
}

LoopDuration idle_stall_backoff(std::uint64_t attempt, std::uint64_t base_ms, std::uint64_t cap_ms,
                                TurnRandom& random) {
  return LoopDuration::from_millis(computed_backoff_ms(attempt, base_ms, cap_ms, random));
}

LoopDuration malformed_tool_json_retry_delay(TurnRandom& random) {
  return LoopDuration::from_millis(250 + random.below(100));
}

std::string malformed_tool_json_error_summary(const MalformedToolJsonSummary& record) {
  return "malformed_tool_json: tool '" + record.tool_name + "' (block " + std::to_string(record.block_index) +
         ") accumulated invalid JSON (" + std::to_string(record.json_length) + " bytes): " + record.error;
}

bool is_native_portable_conversion_required(const core::ProviderError& error) {
  const auto* o = std::get_if<core::ProviderError::Other>(&error.v);
  return o && o->code == "native_portable_conversion_required";
}

}  // namespace ow::daemon::agent_loop

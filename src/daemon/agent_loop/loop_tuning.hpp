// The limits and timings the iteration loop and the provider attempt run under. Every knob is
// resolved afresh at each call from an OSTRAWIND_TEST_* override (through the Environment
// effect), the turn or request, the configuration, then a built-in default; nothing is cached,
// so a changed override takes effect at the next resolution.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "config/daemon.hpp"
#include "config/loader/environment.hpp"
#include "config/session_blocks.hpp"
#include "core/options/request_option_assignments.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop {

inline constexpr std::string_view kMaxToolTurnsVar = "OSTRAWIND_TEST_MAX_TOOL_TURNS";
inline constexpr std::string_view kRetrySleepScaleVar = "OSTRAWIND_TEST_RETRY_SLEEP_SCALE";
inline constexpr std::string_view kStallBackoffBaseVar = "OSTRAWIND_TEST_STALL_BACKOFF_BASE_MS";
inline constexpr std::string_view kRateLimitWindowVar = "OSTRAWIND_TEST_RATE_LIMIT_WINDOW_SECS";
inline constexpr std::string_view kStreamIdleTimeoutVar = "OSTRAWIND_TEST_PROVIDER_STREAM_IDLE_TIMEOUT_SECS";
inline constexpr std::string_view kStreamMaxLifetimeVar = "OSTRAWIND_TEST_PROVIDER_STREAM_MAX_LIFETIME_SECS";
inline constexpr std::string_view kStreamEntryTimeoutVar = "OSTRAWIND_TEST_PROVIDER_STREAM_ENTRY_TIMEOUT_SECS";
inline constexpr std::string_view kFastFailureThresholdVar = "OSTRAWIND_TEST_STREAM_START_FAST_FAILURE_THRESHOLD_SECS";
inline constexpr std::string_view kSubagentStallThresholdVar = "OSTRAWIND_TEST_SUBAGENT_STALL_THRESHOLD_SECS";
inline constexpr std::string_view kSubagentLivenessIntervalVar = "OSTRAWIND_TEST_SUBAGENT_LIVENESS_WATCHDOG_INTERVAL_SECS";
inline constexpr std::string_view kToolTimeoutVar = "OSTRAWIND_TEST_TOOL_TIMEOUT";

inline constexpr std::uint64_t kDefaultMaxToolTurns = 1000;
inline constexpr std::uint64_t kDefaultRateLimitWindowSecs = 18000;
inline constexpr std::uint64_t kDefaultToolTimeoutSecs = 60;

// A plain unsigned decimal: an optional leading "+", then digits only, within the width.
std::optional<std::uint64_t> parse_override_u64(std::string_view text);
std::optional<std::uint32_t> parse_override_u32(std::string_view text);

// The override's value; absent, unparsable and (unless `zero_is_value`) 0 count as unset.
std::optional<std::uint64_t> read_override(const config::Environment& env, std::string_view name,
                                           bool zero_is_value = false);

// The iteration cap: override, the turn's own limit above 0, daemon.max_tool_turns above 0, 1000.
std::uint64_t resolve_max_tool_turns(const config::Environment& env, std::optional<std::uint32_t> turn_max_tool_turns,
                                     const config::DaemonConfig* daemon);

// The computed delay divided exactly by the sleep-scale override, or unchanged without one.
LoopDuration resolve_retry_sleep_duration(const config::Environment& env, LoopDuration delay);

// Override, daemon.retry.base_delay_ms above 0, 5000.
std::uint64_t resolve_stall_backoff_base_ms(const config::Environment& env, const config::DaemonConfig* daemon);

// Override, else 18000.
std::uint64_t resolve_rate_limit_window_secs(const config::Environment& env);

// The deadlines of one provider attempt.
struct StreamConsumerTiming {
  std::optional<LoopDuration> max_lifetime;   // absent: no limit
  std::optional<LoopDuration> entry_timeout;  // absent: no deadline
  RetryVetoPolicy retry_veto;
  LoopDuration first_chunk_idle_timeout;
  LoopDuration inter_chunk_idle_timeout;
  friend bool operator==(const StreamConsumerTiming&, const StreamConsumerTiming&) = default;
};

// `exec_main_session`: the runner serves the main session of a non-interactive exec run.
StreamConsumerTiming resolve_stream_consumer_timing(const config::Environment& env,
                                                    const std::optional<RequestTimingPolicy>& policy,
                                                    const config::DaemonConfig* daemon, RetryVetoPolicy retry_veto,
                                                    const config::ExecConfig* exec, bool exec_main_session);

// Resolved at daemon start.
std::uint64_t resolve_subagent_stall_threshold_secs(const config::Environment& env, const config::DaemonConfig* daemon);
std::uint64_t resolve_subagent_liveness_watchdog_interval_secs(const config::Environment& env,
                                                               const config::DaemonConfig* daemon);
// Absent: no limit.
std::optional<std::uint64_t> resolve_max_concurrent_subagents(const config::DaemonConfig* daemon);

// The deadline of one tool call in seconds: the override text (as the caller read it), the
// input's "timeout_seconds" above 0, the tool's declared default (0 included), 60.
std::uint64_t select_tool_timeout(std::optional<std::string_view> override_text, const boost::json::value& input,
                                  std::optional<std::uint64_t> tool_default_timeout_seconds);

// start + d; when that overflows, start + 24 h; when that overflows too, start.
rt::Instant saturating_invocation_deadline(rt::Instant start, LoopDuration d);
// The same rule for the entry, idle and lifetime deadlines of a stream (on the runtime's clock).
rt::Instant saturating_stream_deadline(rt::Instant start, LoopDuration d);

}  // namespace ow::daemon::agent_loop

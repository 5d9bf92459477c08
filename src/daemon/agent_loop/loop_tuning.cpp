#include "daemon/agent_loop/loop_tuning.hpp"

#include <limits>

#include <boost/json/value.hpp>

#include "rt/time.hpp"

namespace ow::daemon::agent_loop {

namespace {

template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U digit = static_cast<U>(c - '0');
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + digit);
  }
  return value;
}

std::optional<std::uint64_t> positive(const std::optional<std::uint64_t>& v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

rt::Duration instant_room(rt::Instant start) { return rt::Instant::max() - start; }

rt::Instant saturating_start_plus(rt::Instant start, LoopDuration d) {
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<rt::Duration::rep>::max() / 1000000000);
  if (d.secs <= kMaxSecs) return rt::saturating_deadline(start, d.to_runtime());
  // The span itself is beyond the runtime's range, so start + d overflows.
  const auto day = std::chrono::hours(24);
  return instant_room(start) >= day ? start + day : start;
}

}  // namespace

std::optional<std::uint64_t> parse_override_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_override_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

std::optional<std::uint64_t> read_override(const config::Environment& env, std::string_view name,
                                           bool zero_is_value) {
  auto text = env.var(name);
  if (!text) return std::nullopt;
  auto value = parse_override_u64(*text);
  if (!value || (*value == 0 && !zero_is_value)) return std::nullopt;
  return value;
}

std::uint64_t resolve_max_tool_turns(const config::Environment& env, std::optional<std::uint32_t> turn_max_tool_turns,
                                     const config::DaemonConfig* daemon) {
  if (auto v = read_override(env, kMaxToolTurnsVar)) return *v;
  if (turn_max_tool_turns && *turn_max_tool_turns > 0) return *turn_max_tool_turns;
  if (daemon && daemon->max_tool_turns && *daemon->max_tool_turns > 0) return *daemon->max_tool_turns;
  return kDefaultMaxToolTurns;
}

LoopDuration resolve_retry_sleep_duration(const config::Environment& env, LoopDuration delay) {
  auto text = env.var(kRetrySleepScaleVar);
  if (!text) return delay;
  auto scale = parse_override_u32(*text);
  if (!scale || *scale == 0) return delay;
  return delay.divided_by(*scale);
}

std::uint64_t resolve_stall_backoff_base_ms(const config::Environment& env, const config::DaemonConfig* daemon) {
  if (auto v = read_override(env, kStallBackoffBaseVar)) return *v;
  if (daemon && daemon->retry.base_delay_ms > 0) return daemon->retry.base_delay_ms;
  return config::RetryConfig{}.base_delay_ms;
}

std::uint64_t resolve_rate_limit_window_secs(const config::Environment& env) {
  return read_override(env, kRateLimitWindowVar).value_or(kDefaultRateLimitWindowSecs);
}

StreamConsumerTiming resolve_stream_consumer_timing(const config::Environment& env,
                                                    const std::optional<RequestTimingPolicy>& policy,
                                                    const config::DaemonConfig* daemon, RetryVetoPolicy retry_veto,
                                                    const config::ExecConfig* exec, bool exec_main_session) {
  const auto idle_override = read_override(env, kStreamIdleTimeoutVar);
  const auto lifetime_override = read_override(env, kStreamMaxLifetimeVar);
  const auto entry_override = read_override(env, kStreamEntryTimeoutVar, /*zero_is_value=*/true);

  const std::uint64_t default_idle = exec_main_session ? 120 : 600;
  std::uint64_t base_idle = default_idle;
  if (exec_main_session && exec && positive(exec->provider_stream_idle_timeout_secs)) {
    base_idle = *exec->provider_stream_idle_timeout_secs;
  } else if (daemon && positive(daemon->provider_stream_idle_timeout_secs)) {
    base_idle = *daemon->provider_stream_idle_timeout_secs;
  }

  StreamConsumerTiming timing;
  if (idle_override) {
    timing.first_chunk_idle_timeout = LoopDuration::from_secs(*idle_override);
    timing.inter_chunk_idle_timeout = LoopDuration::from_secs(*idle_override);
  } else {
    const auto first = policy ? first_chunk_idle_secs(*policy) : std::nullopt;
    const auto inter = policy ? inter_chunk_idle_secs(*policy) : std::nullopt;
    timing.first_chunk_idle_timeout = LoopDuration::from_secs(first.value_or(base_idle));
    timing.inter_chunk_idle_timeout = LoopDuration::from_secs(inter.value_or(base_idle));
  }

  if (lifetime_override) {
    timing.max_lifetime = LoopDuration::from_secs(*lifetime_override);
  } else if (policy && lifetime_secs(*policy)) {
    timing.max_lifetime = LoopDuration::from_secs(*lifetime_secs(*policy));
  } else {
    const auto configured = daemon ? daemon->provider_stream_max_lifetime_secs : std::nullopt;
    if (!configured) {
      timing.max_lifetime = LoopDuration::from_secs(840);
    } else if (*configured > 0) {
      timing.max_lifetime = LoopDuration::from_secs(*configured);
    }
  }

  if (entry_override) {
    if (*entry_override > 0) timing.entry_timeout = LoopDuration::from_secs(*entry_override);
  } else {
    const auto configured = daemon ? daemon->provider_stream_entry_timeout_secs : std::nullopt;
    if (!configured) {
      timing.entry_timeout = LoopDuration::from_secs(default_idle);
    } else if (*configured > 0) {
      timing.entry_timeout = LoopDuration::from_secs(*configured);
    }
  }

  timing.retry_veto = retry_veto;
  return timing;
}

std::uint64_t resolve_subagent_stall_threshold_secs(const config::Environment& env, const config::DaemonConfig* daemon) {
  if (auto v = read_override(env, kSubagentStallThresholdVar)) return *v;
  if (!daemon) return 660;
  if (auto v = positive(daemon->subagent_stall_threshold_secs)) return *v;
  if (auto v = read_override(env, kStreamIdleTimeoutVar)) return saturating_add(*v, 60);
  return saturating_add(positive(daemon->provider_stream_idle_timeout_secs).value_or(600), 60);
}

std::uint64_t resolve_subagent_liveness_watchdog_interval_secs(const config::Environment& env,
                                                               const config::DaemonConfig* daemon) {
  if (auto v = read_override(env, kSubagentLivenessIntervalVar)) return *v;
  if (daemon) {
    if (auto v = positive(daemon->subagent_liveness_watchdog_interval_secs)) return *v;
  }
  return 30;
}

std::optional<std::uint64_t> resolve_max_concurrent_subagents(const config::DaemonConfig* daemon) {
  if (!daemon) return std::nullopt;
  return positive(daemon->max_concurrent_subagents);
}

std::uint64_t select_tool_timeout(std::optional<std::string_view> override_text, const boost::json::value& input,
                                  std::optional<std::uint64_t> tool_default_timeout_seconds) {
  if (override_text) {
    auto v = parse_override_u64(*override_text);
    if (v && *v > 0) return *v;
  }
  if (const auto* object = input.if_object()) {
    if (const auto* t = object->if_contains("timeout_seconds")) {
      if (t->is_uint64() && t->get_uint64() > 0) return t->get_uint64();
      if (t->is_int64() && t->get_int64() > 0) return static_cast<std::uint64_t>(t->get_int64());
    }
  }
  if (tool_default_timeout_seconds) return *tool_default_timeout_seconds;
  return kDefaultToolTimeoutSecs;
}

rt::Instant saturating_invocation_deadline(rt::Instant start, LoopDuration d) { return saturating_start_plus(start, d); }
rt::Instant saturating_stream_deadline(rt::Instant start, LoopDuration d) { return saturating_start_plus(start, d); }

}  // namespace ow::daemon::agent_loop

#include "daemon/agent_loop/loop_tuning.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace ow::daemon::agent_loop {
namespace {

using config::MapEnvironment;

MapEnvironment env_with(std::string_view name, std::string value) {
  MapEnvironment env;
  env.set(std::string(name), std::move(value));
  return env;
}

TEST(LoopTuning, OverrideParsing) {
  struct Row {
    std::string text;
    std::optional<std::uint64_t> parsed;
  };
  const Row rows[] = {{"7", 7},
                      {"+7", 7},
                      {"0", 0},
                      {"-5", std::nullopt},
                      {" 7", std::nullopt},
                      {"7 ", std::nullopt},
                      {"7x", std::nullopt},
                      {"+", std::nullopt},
                      {"", std::nullopt},
                      {"++7", std::nullopt},
                      {"18446744073709551615", 18446744073709551615ull},
                      {"18446744073709551616", std::nullopt}};
  for (const auto& row : rows) EXPECT_EQ(parse_override_u64(row.text), row.parsed) << row.text;
  EXPECT_EQ(parse_override_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_override_u32("4294967296"), std::nullopt);
}

TEST(LoopTuning, MaxToolTurns) {
  config::DaemonConfig daemon;
  daemon.max_tool_turns = 40;
  struct Row {
    std::optional<std::string> env;
    std::optional<std::uint32_t> turn;
    const config::DaemonConfig* daemon;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {"0", std::nullopt, nullptr, 1000},  {"-5", std::nullopt, nullptr, 1000}, {" 7", std::nullopt, nullptr, 1000},
      {"7x", std::nullopt, nullptr, 1000}, {"+7", std::nullopt, nullptr, 7},    {"7", 3, &daemon, 7},
      {std::nullopt, 3, &daemon, 3},       {std::nullopt, 0, &daemon, 40},     {std::nullopt, 0, nullptr, 1000},
  };
  for (const auto& row : rows) {
    MapEnvironment env;
    if (row.env) env.set(std::string(kMaxToolTurnsVar), *row.env);
    EXPECT_EQ(resolve_max_tool_turns(env, row.turn, row.daemon), row.expected) << row.env.value_or("<unset>");
  }
  config::DaemonConfig zero;
  zero.max_tool_turns = 0;
  EXPECT_EQ(resolve_max_tool_turns(MapEnvironment{}, std::nullopt, &zero), 1000u);
}

TEST(LoopTuning, RetrySleepScaleDividesExactly) {
  const auto five = LoopDuration::from_secs(5);
  EXPECT_EQ(resolve_retry_sleep_duration(env_with(kRetrySleepScaleVar, "4"), five), (LoopDuration{1, 250000000}));
  EXPECT_EQ(resolve_retry_sleep_duration(env_with(kRetrySleepScaleVar, "0"), five), five);
  EXPECT_EQ(resolve_retry_sleep_duration(env_with(kRetrySleepScaleVar, "4294967296"), five), five);
  EXPECT_EQ(resolve_retry_sleep_duration(MapEnvironment{}, five), five);
  // 1 s / 3 keeps every nanosecond it can: 333333333 ns.
  EXPECT_EQ(resolve_retry_sleep_duration(env_with(kRetrySleepScaleVar, "3"), LoopDuration::from_secs(1)),
            (LoopDuration{0, 333333333}));
  // 10.000000002 s / 4 = 2.5000000005 s, floored to the nanosecond.
  EXPECT_EQ((LoopDuration{10, 2}).divided_by(4), (LoopDuration{2, 500000000}));
  EXPECT_EQ((LoopDuration{7, 999999999}).divided_by(2), (LoopDuration{3, 999999999}));
}

TEST(LoopTuning, StallBackoffBaseAndWindow) {
  config::DaemonConfig daemon;
  daemon.retry.base_delay_ms = 1234;
  EXPECT_EQ(resolve_stall_backoff_base_ms(MapEnvironment{}, nullptr), 5000u);
  EXPECT_EQ(resolve_stall_backoff_base_ms(MapEnvironment{}, &daemon), 1234u);
  EXPECT_EQ(resolve_stall_backoff_base_ms(env_with(kStallBackoffBaseVar, "10"), &daemon), 10u);
  daemon.retry.base_delay_ms = 0;
  EXPECT_EQ(resolve_stall_backoff_base_ms(MapEnvironment{}, &daemon), 5000u);
  EXPECT_EQ(resolve_rate_limit_window_secs(MapEnvironment{}), 18000u);
  EXPECT_EQ(resolve_rate_limit_window_secs(env_with(kRateLimitWindowVar, "60")), 60u);
  EXPECT_EQ(resolve_rate_limit_window_secs(env_with(kRateLimitWindowVar, "0")), 18000u);
}

TEST(LoopTuning, OverridesAreReadAtEveryResolution) {
  MapEnvironment env;
  EXPECT_EQ(resolve_max_tool_turns(env, std::nullopt, nullptr), 1000u);
  env.set(std::string(kMaxToolTurnsVar), "3");
  EXPECT_EQ(resolve_max_tool_turns(env, std::nullopt, nullptr), 3u);
}

std::optional<LoopDuration> secs(std::uint64_t s) { return LoopDuration::from_secs(s); }

TEST(LoopTuning, StreamTiming) {
  const RequestTimingPolicy openai{720, 600, 1200, false};
  config::DaemonConfig configured;
  configured.provider_stream_idle_timeout_secs = 300;
  configured.provider_stream_max_lifetime_secs = 900;
  configured.provider_stream_entry_timeout_secs = 45;
  config::DaemonConfig no_limits;
  no_limits.provider_stream_max_lifetime_secs = 0;
  no_limits.provider_stream_entry_timeout_secs = 0;
  config::ExecConfig exec;
  exec.provider_stream_idle_timeout_secs = 90;

  struct Row {
    std::string name;
    std::vector<std::pair<std::string_view, std::string>> env;
    std::optional<RequestTimingPolicy> policy;
    const config::DaemonConfig* daemon;
    const config::ExecConfig* exec;
    bool exec_main;
    std::uint64_t first, inter;
    std::optional<LoopDuration> lifetime, entry;
  };
  const Row rows[] = {
      {"interactive defaults", {}, std::nullopt, nullptr, nullptr, false, 600, 600, secs(840), secs(600)},
      {"exec defaults", {}, std::nullopt, nullptr, nullptr, true, 120, 120, secs(840), secs(120)},
      {"exec block", {}, std::nullopt, &configured, &exec, true, 90, 90, secs(900), secs(45)},
      {"exec block ignored outside exec", {}, std::nullopt, &configured, &exec, false, 300, 300, secs(900), secs(45)},
      {"openai policy wins over configuration", {}, openai, &configured, nullptr, false, 720, 600, secs(1200), secs(45)},
      {"configured zero disables lifetime and entry", {}, std::nullopt, &no_limits, nullptr, false, 600, 600,
       std::nullopt, std::nullopt},
      {"entry override 0 disables the entry deadline",
       {{kStreamEntryTimeoutVar, "0"}}, std::nullopt, nullptr, nullptr, false, 600, 600, secs(840), std::nullopt},
      {"idle and lifetime overrides of 0 are ignored",
       {{kStreamIdleTimeoutVar, "0"}, {kStreamMaxLifetimeVar, "0"}}, std::nullopt, nullptr, nullptr, false, 600, 600,
       secs(840), secs(600)},
      {"overrides win over the policy",
       {{kStreamIdleTimeoutVar, "5"}, {kStreamMaxLifetimeVar, "9"}, {kStreamEntryTimeoutVar, "+3"}}, openai,
       &configured, nullptr, false, 5, 5, secs(9), secs(3)},
      {"idle override does not move the entry default",
       {{kStreamIdleTimeoutVar, "5"}}, std::nullopt, nullptr, nullptr, false, 5, 5, secs(840), secs(600)},
  };
  for (const auto& row : rows) {
    MapEnvironment env;
    for (const auto& [name, value] : row.env) env.set(std::string(name), value);
    RetryVetoPolicy veto;
    veto.vetoes_stream_start_retries = true;
    const auto timing = resolve_stream_consumer_timing(env, row.policy, row.daemon, veto, row.exec, row.exec_main);
    EXPECT_EQ(timing.first_chunk_idle_timeout, LoopDuration::from_secs(row.first)) << row.name;
    EXPECT_EQ(timing.inter_chunk_idle_timeout, LoopDuration::from_secs(row.inter)) << row.name;
    EXPECT_EQ(timing.max_lifetime, row.lifetime) << row.name;
    EXPECT_EQ(timing.entry_timeout, row.entry) << row.name;
    EXPECT_EQ(timing.retry_veto, veto) << row.name;
  }
}

TEST(LoopTuning, SubagentKnobs) {
  config::DaemonConfig idle300;
  idle300.provider_stream_idle_timeout_secs = 300;
  config::DaemonConfig plain;
  config::DaemonConfig stall;
  stall.subagent_stall_threshold_secs = 77;
  stall.subagent_liveness_watchdog_interval_secs = 12;
  stall.max_concurrent_subagents = 4;
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(MapEnvironment{}, &idle300), 360u);
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(MapEnvironment{}, nullptr), 660u);
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(MapEnvironment{}, &plain), 660u);
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(MapEnvironment{}, &stall), 77u);
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(env_with(kStreamIdleTimeoutVar, "18446744073709551615"), &plain),
            18446744073709551615ull);
  EXPECT_EQ(resolve_subagent_stall_threshold_secs(env_with(kSubagentStallThresholdVar, "8"), &stall), 8u);
  EXPECT_EQ(resolve_subagent_liveness_watchdog_interval_secs(MapEnvironment{}, nullptr), 30u);
  EXPECT_EQ(resolve_subagent_liveness_watchdog_interval_secs(MapEnvironment{}, &stall), 12u);
  EXPECT_EQ(resolve_max_concurrent_subagents(&stall), 4u);
  EXPECT_EQ(resolve_max_concurrent_subagents(&plain), std::nullopt);
}

TEST(LoopTuning, ToolTimeout) {
  struct Row {
    std::optional<std::string_view> override_text;
    std::string input;
    std::optional<std::uint64_t> tool_default;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {std::nullopt, R"({"timeout_seconds": 30})", 90, 30}, {std::nullopt, R"({"timeout_seconds": 0})", 90, 90},
      {std::nullopt, R"({"timeout_seconds": -4})", 90, 90}, {std::nullopt, R"({"timeout_seconds": 2.5})", std::nullopt, 60},
      {std::nullopt, R"({})", 0, 0},                        {std::nullopt, R"({})", std::nullopt, 60},
      {"5", R"({"timeout_seconds": 30})", 90, 5},           {"0", R"({"timeout_seconds": 30})", 90, 30},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(select_tool_timeout(row.override_text, boost::json::parse(row.input), row.tool_default), row.expected)
        << row.input;
  }
}

TEST(LoopTuning, DeadlinesSaturate) {
  const rt::Instant start{std::chrono::hours(1)};
  const LoopDuration huge{std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(saturating_stream_deadline(start, huge), start + std::chrono::hours(24));
  EXPECT_EQ(saturating_invocation_deadline(start, huge), start + std::chrono::hours(24));
  EXPECT_EQ(saturating_stream_deadline(start, LoopDuration::from_secs(5)), start + std::chrono::seconds(5));
  const rt::Instant late = rt::Instant::max() - std::chrono::hours(1);
  EXPECT_EQ(saturating_stream_deadline(late, huge), late);
}

}  // namespace
}  // namespace ow::daemon::agent_loop

#include "daemon/agent_loop/retry.hpp"

#include <gtest/gtest.h>

#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"

namespace ow::daemon::agent_loop {
namespace {

using namespace std::chrono_literals;

// The random source pinned to one of its extremes.
class FixedRandom final : public TurnRandom {
 public:
  explicit FixedRandom(std::uint64_t value) : value_(value) {}
  std::uint64_t next_u64() override { return value_; }

 private:
  std::uint64_t value_;
};

FixedRandom lowest() { return FixedRandom(0); }
FixedRandom highest() { return FixedRandom(std::numeric_limits<std::uint64_t>::max()); }

core::ProviderError rate_limited(std::optional<std::int64_t> hint) {
  return core::ProviderError{core::ProviderError::RateLimited{hint}};
}
core::ProviderError transport() {
  return core::ProviderError{core::ProviderError::Transport{"reset", core::TransportKind::stream_interrupted, {}}};
}
core::ProviderError other(std::string code, std::string message) {
  return core::ProviderError{core::ProviderError::Other{std::move(code), std::move(message)}};
}

std::uint64_t delay_ms(const std::optional<RetryDelay>& d) { return d ? d->delay.as_millis() : 0; }

// (low, high) delays at the random source's two extremes.
std::pair<std::optional<RetryDelay>, std::optional<RetryDelay>> bounds(const core::ProviderError& error,
                                                                       std::uint64_t attempt,
                                                                       const config::RetryConfig& config = {},
                                                                       rt::Duration window_elapsed = 0s,
                                                                       std::uint64_t window = 18000) {
  auto lo = lowest();
  auto hi = highest();
  return {compute_retry_delay(error, attempt, config, window_elapsed, window, lo),
          compute_retry_delay(error, attempt, config, window_elapsed, window, hi)};
}

TEST(RetryDelay, DelaysAtTheRandomExtremes) {
  struct Row {
    std::string name;
    core::ProviderError error;
    std::uint64_t attempt;
    config::RetryConfig config;
    std::uint64_t low_ms, high_ms;
    std::uint32_t max_retries;
  };
  config::RetryConfig zero_base;
  zero_base.base_delay_ms = 0;
  const Row rows[] = {
      {"computed attempt 1", transport(), 1, {}, 2500, 4999, 20},
      {"computed attempt 0 uses shift 0", transport(), 0, {}, 2500, 4999, 20},
      {"computed attempt 7 is capped", transport(), 7, {}, 150000, 299999, 20},
      {"base 0 still waits 1 ms", transport(), 1, zero_base, 1, 1, 20},
      {"retry-after 3600 clamps to 900", rate_limited(3600), 1, {}, 905000, 905499, 20},
      {"retry-after -5 clamps to 0", rate_limited(-5), 1, {}, 5000, 5499, 20},
      {"retry-after 0", rate_limited(0), 3, {}, 5000, 5499, 20},
      {"no hint, attempt 7, window open", rate_limited(std::nullopt), 7, {}, 900000, 1499999, 24},
      {"no hint, attempt 0, window open", rate_limited(std::nullopt), 0, {}, 900000, 1499999, 24},
  };
  for (const auto& row : rows) {
    auto [lo, hi] = bounds(row.error, row.attempt, row.config);
    ASSERT_TRUE(lo && hi) << row.name;
    EXPECT_EQ(delay_ms(lo), row.low_ms) << row.name;
    EXPECT_EQ(delay_ms(hi), row.high_ms) << row.name;
    EXPECT_EQ(lo->max_retries, row.max_retries) << row.name;
  }
  config::RetryConfig many;
  many.max_retries = 100;
  auto [lo40, hi40] = bounds(transport(), 40, many);
  EXPECT_EQ(delay_ms(lo40), 150000u);
  EXPECT_EQ(delay_ms(hi40), 299999u);
}

TEST(RetryDelay, NoHintLadder) {
  config::RetryConfig few;
  few.max_retries = 3;   // the ladder is not bounded by it
  const std::uint64_t ladder[] = {30, 60, 120, 240, 480, 960};
  for (std::uint64_t attempt = 1; attempt <= 6; ++attempt) {
    auto [lo, hi] = bounds(rate_limited(std::nullopt), attempt, few);
    ASSERT_TRUE(lo && hi);
    EXPECT_EQ(lo->delay, LoopDuration::from_secs(ladder[attempt - 1]));
    EXPECT_EQ(hi->delay, LoopDuration::from_secs(ladder[attempt - 1])) << "no jitter";
    EXPECT_EQ(lo->max_retries, 24u);
  }
  EXPECT_TRUE(bounds(rate_limited(std::nullopt), 24, few, 17999s).first);
  EXPECT_FALSE(bounds(rate_limited(std::nullopt), 7, few, 18000s).first) << "window closed";
  EXPECT_FALSE(bounds(rate_limited(std::nullopt), 25, few).first);
  EXPECT_FALSE(bounds(rate_limited(std::nullopt), 7, few, 61s, 60).first) << "a shorter window closes sooner";
}

TEST(RetryDelay, NoRetry) {
  config::RetryConfig none;
  none.max_retries = 0;
  EXPECT_FALSE(bounds(rate_limited(std::nullopt), 1, none).first) << "max_retries 0 disables the ladder too";
  EXPECT_FALSE(bounds(transport(), 1, none).first);
  EXPECT_FALSE(bounds(core::ProviderError{core::ProviderError::AuthFailed{}}, 1).first);
  EXPECT_FALSE(bounds(other("http_500", "x"), 1).first);
  EXPECT_FALSE(bounds(transport(), 21).first);
  EXPECT_FALSE(bounds(rate_limited(5), 21).first);
  EXPECT_TRUE(bounds(transport(), 20).first);
}

TEST(RetryVeto, Table) {
  const RequestTimingPolicy openai{720, 600, 1200, false};
  const RequestTimingPolicy deepinfra{std::nullopt, std::nullopt, std::nullopt, false};
  const RequestTimingPolicy allows{720, 600, 1200, true};
  config::MapEnvironment plain;
  config::MapEnvironment zero_threshold;
  zero_threshold.set(std::string(kFastFailureThresholdVar), "0");

  const auto openai_veto = RetryVetoPolicy::from_timing_policy(plain, openai, config::ApiType::OpenAi);
  EXPECT_EQ(openai_veto.fast_failure_threshold, 120s);
  EXPECT_TRUE(openai_veto.vetoes_stream_start_retries);
  EXPECT_TRUE(openai_veto.exempts_fast_failures);
  const auto codex_zero = RetryVetoPolicy::from_timing_policy(zero_threshold, openai, config::ApiType::CodexResponses);
  const auto deepinfra_veto =
      RetryVetoPolicy::from_timing_policy(plain, deepinfra, config::ApiType::DeepInfraChatCompletions);
  EXPECT_EQ(deepinfra_veto.fast_failure_threshold, 100s);
  const auto none = RetryVetoPolicy::from_timing_policy(plain, std::nullopt, config::ApiType::OpenAi);
  const auto allowed = RetryVetoPolicy::from_timing_policy(plain, allows, config::ApiType::OpenAi);

  struct Row {
    std::string name;
    RetryVetoPolicy policy;
    core::ProviderError error;
    rt::Duration elapsed;
    bool vetoed;
    std::string_view reason;
  };
  const Row rows[] = {
      {"openai fast failure", openai_veto, transport(), 119s, false, "policy"},
      {"openai slow failure", openai_veto, transport(), 120s, true, "slow_failure"},
      {"openai rate limit is never vetoed", openai_veto, rate_limited(std::nullopt), 500s, false, "slow_failure"},
      {"threshold 0 vetoes everything else", codex_zero, transport(), 0s, true, "slow_failure"},
      {"threshold 0 still lets rate limits through", codex_zero, rate_limited(3), 0s, false, "slow_failure"},
      {"deepinfra vetoes before the first chunk", deepinfra_veto, transport(), 1s, true, "policy"},
      {"deepinfra vetoes rate limits too", deepinfra_veto, rate_limited(3), 1s, true, "policy"},
      {"no policy", none, transport(), 500s, false, "policy"},
      {"policy allowing retries", allowed, transport(), 500s, false, "policy"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(retry_veto_active(row.policy, row.error, row.elapsed), row.vetoed) << row.name;
    EXPECT_EQ(row.policy.veto_reason(row.elapsed), row.reason) << row.name;
  }
}

TEST(RetryDecision, WindowOpensAtTheFirstAcceptedLadderRetry) {
  StreamRetryState state;
  const rt::Instant t0{std::chrono::hours(5)};
  mark_rate_limit_retry_accepted(state, false, t0);
  EXPECT_FALSE(state.rate_limit_window_started_at);
  mark_rate_limit_retry_accepted(state, true, t0);
  mark_rate_limit_retry_accepted(state, true, t0 + 10s);
  EXPECT_EQ(state.rate_limit_window_started_at, t0);

  auto random = lowest();
  const RetryVetoPolicy no_veto;
  const config::RetryConfig config;
  EXPECT_TRUE(provider_retry_decision(rate_limited(std::nullopt), 7, state, config, no_veto, 0s, 18000,
                                      t0 + 17999s, random));
  EXPECT_FALSE(provider_retry_decision(rate_limited(std::nullopt), 7, state, config, no_veto, 0s, 18000,
                                       t0 + 18000s, random));
  RetryVetoPolicy veto_all;
  veto_all.vetoes_stream_start_retries = true;
  EXPECT_FALSE(provider_retry_decision(transport(), 1, state, config, veto_all, 0s, 18000, t0, random));
}

TEST(RetrySummary, CutsAt128Characters) {
  // "provider error x: " is 18 characters; the rest are two-byte characters.
  const std::string prefix = "provider error x: ";
  auto message_of = [&](std::size_t chars) {
    std::string m;
    for (std::size_t i = prefix.size(); i < chars; ++i) m += "\u00e9";
    return m;
  };
  const std::string exact = error_summary(other("x", message_of(128)));
  EXPECT_EQ(exact, "other: " + prefix + message_of(128));
  const std::string cut = error_summary(other("x", message_of(129)));
  EXPECT_EQ(cut, "other: " + prefix + message_of(128) + "\u2026");
  EXPECT_EQ(error_summary(rate_limited(3)), "rate_limited: provider rate limited (retry after 3s)");
  EXPECT_EQ(error_summary(transport()), "transport: transport error (StreamInterrupted): reset");
}

TEST(RetryAuxiliary, StallBackoffAndMalformedJson) {
  auto lo = lowest();
  auto hi = highest();
  EXPECT_EQ(idle_stall_backoff(1, 5000, 300000, lo).as_millis(), 2500u);
  EXPECT_EQ(idle_stall_backoff(3, 5000, 300000, hi).as_millis(), 19999u);
  EXPECT_EQ(idle_stall_backoff(2, 100, 150, lo).as_millis(), 75u);
  EXPECT_EQ(malformed_tool_json_retry_delay(lo).as_millis(), 250u);
  EXPECT_EQ(malformed_tool_json_retry_delay(hi).as_millis(), 349u);
  EXPECT_EQ(malformed_tool_json_error_summary({"file_write", 2, 17, "EOF while parsing"}),
            "malformed_tool_json: tool 'file_write' (block 2) accumulated invalid JSON (17 bytes): EOF while parsing");
  EXPECT_TRUE(is_native_portable_conversion_required(other("native_portable_conversion_required", "")));
  EXPECT_FALSE(is_native_portable_conversion_required(other("http_400", "")));
}

TEST(RetryRandom, SeededSourceStaysInRange) {
  SeededTurnRandom random;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(random.below(500), 500u);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop

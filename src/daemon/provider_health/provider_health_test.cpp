#include <gtest/gtest.h>

#include <chrono>

#include "daemon/provider_health/backoff_projection.hpp"
#include "daemon/provider_health/classifier_breaker.hpp"
#include "daemon/provider_health/flex_breaker.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/provider_health/served_model.hpp"

namespace ow::daemon::provider_health {
namespace {

using std::chrono::seconds;

TEST(ProviderCooldowns, KeepsTheLaterDeadlineAndClampsToOneDay) {
  struct Row {
    std::vector<std::int64_t> records;
    std::optional<rt::Duration> remaining;
  };
  const std::vector<Row> rows = {
      {{100, 10}, seconds(100)},
      {{10, 100}, seconds(100)},
      {{-5}, std::nullopt},   // a deadline of now: not cooling
      {{200000}, seconds(86400)},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    auto clock = std::make_shared<rt::ManualClock>();
    ProviderCooldowns cooldowns(clock);
    for (std::int64_t s : row.records) cooldowns.record("p", s);
    EXPECT_EQ(cooldowns.remaining("p"), row.remaining);
    EXPECT_EQ(cooldowns.is_cooling("p"), row.remaining.has_value());
  }
}

TEST(ProviderCooldowns, RemainingFollowsTheClock) {
  auto clock = std::make_shared<rt::ManualClock>();
  ProviderCooldowns cooldowns(clock);
  cooldowns.record("p", 30);
  clock->advance(seconds(20));
  EXPECT_EQ(cooldowns.remaining("p"), rt::Duration(seconds(10)));
  clock->advance(seconds(10));
  EXPECT_FALSE(cooldowns.remaining("p"));
  EXPECT_FALSE(cooldowns.is_cooling("other"));
}

TEST(ActiveCooldownGuard, EmptiesTheSlotWhenDropped) {
  auto slot = std::make_shared<rt::Locked<std::optional<ActiveCooldown>>>();
  const rt::Instant now{};
  {
    auto guard = ActiveCooldownGuard::publish(slot, "p", now + std::chrono::milliseconds(1500));
    EXPECT_EQ(active_cooldown_remaining(slot, now), (std::pair<std::string, std::uint64_t>{"p", 1500}));
    EXPECT_FALSE(active_cooldown_remaining(slot, now + seconds(2)));
  }
  EXPECT_FALSE(slot->get());
}

core::RequestOptionAssignmentMap tier(std::string value) {
  core::RequestOptionAssignmentMap map;
  map.insert(*core::RequestOptionKey::make("service_tier"),
             core::RequestOptionValue::enum_value(*core::BoundedRequestOptionString::make(std::move(value))));
  return map;
}

TEST(FlexCircuitBreaker, TripsAfterThreeExpiriesAndResets) {
  const core::ProviderError expiry{core::ProviderError::Other{"deepinfra_flex_queue_expiry", "expired"}};
  const core::ProviderError other{core::ProviderError::Other{"server_error", "boom"}};
  FlexCircuitBreaker breaker;
  for (int i = 0; i < 3; ++i) record_flex_attempt(breaker, "p", true, &expiry);
  EXPECT_TRUE(breaker.is_downgraded("p"));
  auto options = tier("flex");
  EXPECT_EQ(prepare_flex_request(&options, "p", breaker), (FlexDecision{true, false}));
  EXPECT_EQ(options, tier("default"));
  auto elsewhere = tier("flex");
  EXPECT_EQ(prepare_flex_request(&elsewhere, "q", breaker), (FlexDecision{true, true}));
  EXPECT_EQ(elsewhere, tier("flex"));

  record_flex_attempt(breaker, "p", false, &other);   // flex not used: nothing changes
  EXPECT_EQ(breaker.consecutive("p"), 3u);
  record_flex_attempt(breaker, "p", true, nullptr);
  EXPECT_EQ(breaker.consecutive("p"), 0u);

  record_flex_attempt(breaker, "p", true, &expiry);
  record_flex_attempt(breaker, "p", true, &expiry);
  record_flex_attempt(breaker, "p", true, &other);
  EXPECT_EQ(breaker.consecutive("p"), 0u);

  auto standard = tier("default");
  EXPECT_EQ(prepare_flex_request(&standard, "p", breaker), (FlexDecision{false, false}));
  EXPECT_EQ(prepare_flex_request(nullptr, "p", breaker), (FlexDecision{false, false}));
}

TEST(ClassifierBreaker, BacksOffThenDisables) {
  EXPECT_EQ(classifier_backoff_secs(0), 0u);
  EXPECT_EQ(classifier_backoff_secs(1), 30u);
  EXPECT_EQ(classifier_backoff_secs(4), 240u);
  EXPECT_EQ(classifier_backoff_secs(6), 600u);
  EXPECT_EQ(classifier_backoff_secs(200), 600u);

  using K = ClassifierSkip::Kind;
  ClassifierBreaker breaker;
  EXPECT_EQ(breaker.should_skip(1000).kind, K::proceed);
  breaker.record_failure(1000);
  EXPECT_EQ(breaker.should_skip(1000), (ClassifierSkip{K::skip, 30}));
  EXPECT_EQ(breaker.should_skip(1029), (ClassifierSkip{K::skip, 1}));
  EXPECT_EQ(breaker.should_skip(1030).kind, K::proceed);
  EXPECT_EQ(breaker.should_skip(900), (ClassifierSkip{K::skip, 30}));   // the clock went back
  for (int i = 0; i < 3; ++i) breaker.record_failure(2000);
  EXPECT_EQ(breaker.should_skip(2000), (ClassifierSkip{K::skip, 240}));
  breaker.record_failure(3000);
  EXPECT_EQ(breaker.should_skip(1'000'000).kind, K::disabled);
  breaker.record_success();
  EXPECT_EQ(breaker.should_skip(3000).kind, K::proceed);
}

TEST(ServedModel, OnlyAnExactModelAndEffortReplacesTheLimits) {
  auto slot = std::make_shared<rt::Locked<std::optional<ServedModelObservation>>>();
  core::ServedModelSnapshot snapshot{"served", std::nullopt, "route", 100000, 8000};
  served_model::record(slot, "m", core::ReasoningEffort::from_wire("high"), snapshot);

  auto high = served_model::resolve(slot, "m", core::ReasoningEffort::from_wire("high"), 50000, 1000);
  EXPECT_EQ(high.context_window, 108000u);
  EXPECT_EQ(high.output_reserve, 8000u);
  EXPECT_EQ(high.observed, snapshot);

  auto low = served_model::resolve(slot, "m", core::ReasoningEffort::low(), 50000, 1000);
  EXPECT_EQ(low, (served_model::EffectiveLimits{std::nullopt, 50000, 1000}));

  served_model::record(slot, "m", std::nullopt, core::ServedModelSnapshot{"served", std::nullopt, "r", 0, 0});
  auto zeros = served_model::resolve(slot, "m", std::nullopt, 50000, 1000);
  EXPECT_EQ(zeros.context_window, 50000u);   // zero limits report nothing
  EXPECT_EQ(zeros.output_reserve, 1000u);
}

TEST(BackoffProjection, WireFormsSaturateAndSortSubagents) {
  rt::Locked<ActiveBackoffProjection> projection;
  const rt::Instant now{std::chrono::hours(1)};
  ActiveBackoffEntry entry{core::PromptId::new_v7(), 2, 5, 4000, now + std::chrono::milliseconds(2500), "rate_limited",
                           std::nullopt};
  backoff_projection::publish(projection, std::nullopt, entry);
  backoff_projection::publish(projection, std::string("zeta"), entry);
  backoff_projection::publish(projection, std::string("Alpha"), entry);
  projection.with([&](const ActiveBackoffProjection& p) {
    EXPECT_EQ(p.wire_main(now)->remaining_ms, 2500u);
    EXPECT_EQ(p.wire_main(now + std::chrono::seconds(9))->remaining_ms, 0u);
    auto subs = p.wire_subagents(now);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].subagent_handle, "Alpha");
    EXPECT_EQ(subs[1].subagent_handle, "zeta");
  });
  backoff_projection::clear(projection, std::string("zeta"));
  backoff_projection::clear(projection, std::nullopt);
  projection.with([&](const ActiveBackoffProjection& p) {
    EXPECT_FALSE(p.main);
    EXPECT_EQ(p.subagents.size(), 1u);
  });
}

}  // namespace
}  // namespace ow::daemon::provider_health

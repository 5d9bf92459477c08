#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/model_routing/routing_test_support.hpp"

namespace ow::daemon::model_routing {
namespace {

using testing::catalog_of;
using testing::group_target;
using K = RouteAdvanceOutcome::Kind;

RouteStateV1 fresh(std::vector<std::string> selectors, std::size_t position = 0, std::uint64_t generation = 1) {
  return *RouteStateV1::fresh_at_position(group_target("g"), std::move(selectors), generation, position);
}

TerminalAttemptProvenance provenance(const RouteStateV1& state, AttemptRecovery recovery = AttemptRecovery::RetriesExhausted,
                                     core::RouteFailureOrigin origin = core::RouteFailureOrigin::Provider,
                                     std::string reason = "boom") {
  const auto& snapshot = state.snapshot_ref();
  return TerminalAttemptProvenance{snapshot.current_selector, std::move(reason), snapshot.route.current_position,
                                   recovery, origin};
}

TEST(RouteState, FreshWrapsThePositionAndRefusesAnEmptyRoute) {
  EXPECT_EQ(fresh({"a", "b", "c"}, 7).snapshot_ref().route.current_position, 1u);
  EXPECT_EQ(fresh({"a", "b", "c"}, 7).snapshot_ref().current_selector, "b");
  auto empty = RouteStateV1::fresh(group_target("g"), {}, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "route snapshot is invalid: model route must contain at least one candidate");
}

TEST(RouteState, AdvanceToPastTheEndChangesNothing) {
  RouteStateV1 state = fresh({"a", "b"});
  const RouteStateV1 before = state;
  EXPECT_FALSE(state.advance_to(2, "why"));
  EXPECT_EQ(state, before);
  EXPECT_EQ(state.advance_to(1, "why"), RouteAdvanceOutcome::advanced(1));
  EXPECT_EQ(state.snapshot_ref().transition, (core::RouteTransitionV1{0, 1, core::RouteFailureOrigin::Provider, "why"}));
  EXPECT_EQ(state.snapshot_ref().current_selector, "b");
}

TEST(RouteState, TerminalFailuresWalkTheEpisodeThenExhaust) {
  RouteStateV1 state = fresh({"a", "b"});
  auto mismatch = state.record_terminal_failure({"a", "r", 2, AttemptRecovery::RetriesExhausted, core::RouteFailureOrigin::Provider});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "terminal failure position 2 does not match current route position 0");
  auto wrong_selector = state.record_terminal_failure({"z", "r", 0, AttemptRecovery::RetriesExhausted, core::RouteFailureOrigin::Provider});
  ASSERT_FALSE(wrong_selector);
  EXPECT_EQ(wrong_selector.error().display(), "terminal failure selector does not match the current route candidate");
  EXPECT_EQ(state.record_terminal_failure(provenance(state, AttemptRecovery::RetryAvailable))->kind, K::not_advanced);
  EXPECT_TRUE(state.failures().empty());

  EXPECT_EQ(*state.record_terminal_failure(provenance(state)), RouteAdvanceOutcome::advanced(1));
  auto exhausted = state.record_terminal_failure(provenance(state));
  ASSERT_EQ(exhausted->kind, K::exhausted);
  EXPECT_EQ(exhausted->failures.size(), 2u);
  auto third = state.record_terminal_failure(provenance(state));
  EXPECT_EQ(third->kind, K::ineligible);
  EXPECT_EQ(state.failures().size(), 2u);

  // Rate limits are ineligible once the episode is exhausted.
  EXPECT_EQ(state.record_rate_limit_failure(provenance(state, AttemptRecovery::RateLimitedFailover))->kind, K::ineligible);
}

TEST(RouteState, FailuresNeverOutgrowTheRouteAndReasonsAreCut) {
  RouteStateV1 state = fresh({"a", "b", "c"});
  const std::string long_reason(300, 'x');
  EXPECT_EQ(*state.record_terminal_failure(provenance(state, AttemptRecovery::RetriesExhausted,
                                                      core::RouteFailureOrigin::Provider, long_reason)),
            RouteAdvanceOutcome::advanced(1));
  EXPECT_EQ(state.failures()[0].reason.size(), 256u);
  EXPECT_EQ(state.snapshot_ref().transition->reason.size(), 300u);
  // Jump back to an attempted position: it is recorded again, the list stays bounded.
  for (int i = 0; i < 4; ++i) {
    state.advance_to(0, "back");
    (void)state.record_terminal_failure(provenance(state));
  }
  EXPECT_LE(state.failures().size(), 3u);
}

TEST(RouteState, IneligibleOriginsAndRecoveries) {
  RouteStateV1 state = fresh({"a", "b"});
  EXPECT_EQ(state.record_rate_limit_failure(provenance(state, AttemptRecovery::RateLimitedFailover,
                                                       core::RouteFailureOrigin::Compaction))->kind,
            K::ineligible);
  EXPECT_EQ(state.record_terminal_failure(provenance(state, AttemptRecovery::RetriesExhausted,
                                                     core::RouteFailureOrigin::Daemon))->kind,
            K::ineligible);
  EXPECT_EQ(state.record_terminal_failure(provenance(state, AttemptRecovery::NotEligible))->kind, K::ineligible);
}

TEST(RouteState, RateLimitsRotateAndTheSweepReturnsToTheFirstUnattempted) {
  RouteStateV1 state = fresh({"a", "b", "c"});
  EXPECT_FALSE(state.complete_rate_limit_sweep());
  EXPECT_FALSE(state.snapshot_ref().transition);
  auto rl = [&] { return *state.record_rate_limit_failure(provenance(state, AttemptRecovery::RateLimitedFailover)); };
  EXPECT_EQ(rl(), RouteAdvanceOutcome::advanced(1));
  EXPECT_EQ(state.snapshot_ref().transition_reason, "rate limited: boom");
  EXPECT_EQ(rl(), RouteAdvanceOutcome::advanced(2));
  const std::vector<std::uint32_t> sweep_before = state.rate_limit_sweep();
  // Every other position is swept: nothing left, the new mark is undone.
  EXPECT_EQ(rl().kind, K::not_advanced);
  EXPECT_EQ(state.rate_limit_sweep(), sweep_before);
  EXPECT_TRUE(state.failures().empty());

  EXPECT_TRUE(state.complete_rate_limit_sweep());
  EXPECT_TRUE(state.rate_limit_sweep().empty());
  EXPECT_EQ(state.snapshot_ref().route.current_position, 0u);
  EXPECT_EQ(state.snapshot_ref().transition,
            (core::RouteTransitionV1{2, 0, core::RouteFailureOrigin::Provider, "rate limit sweep complete"}));
}

TEST(RouteState, SweepWithEveryPositionAttemptedKeepsTheCursor) {
  RouteStateV1 state = fresh({"a", "b"});
  (void)state.record_terminal_failure(provenance(state));   // 0 attempted, at 1
  state.advance_to(0, "x");
  (void)state.cooldown_skip_advance(1, std::vector<std::uint32_t>{0}, "cooling");
  auto snapshot = state.snapshot();
  snapshot.attempted_positions = {0, 1};
  state = *RouteStateV1::make(snapshot);
  (void)state.cooldown_skip_advance(1, std::vector<std::uint32_t>{0}, "cooling");
  EXPECT_TRUE(state.complete_rate_limit_sweep());
  EXPECT_EQ(state.snapshot_ref().transition,
            (core::RouteTransitionV1{1, 1, core::RouteFailureOrigin::Provider, "rate limit sweep complete"}));
}

TEST(RouteState, EmptyStreamStreakMovesOnlyGroupRoutes) {
  RouteStateV1 concrete = *RouteStateV1::fresh(core::SelectionTargetV1{core::SelectionTargetV1::Concrete{"a"}}, {"a"}, 1);
  EXPECT_FALSE(concrete.advance_after_empty_stream_streak("a"));
  RouteStateV1 single = fresh({"a"});
  EXPECT_FALSE(single.advance_after_empty_stream_streak("a"));
  RouteStateV1 three = fresh({"a", "b", "c"}, 2);
  EXPECT_FALSE(three.advance_after_empty_stream_streak("a"));
  EXPECT_EQ(three.advance_after_empty_stream_streak("c"), RouteAdvanceOutcome::advanced(0));
  EXPECT_EQ(three.snapshot_ref().transition_reason, "empty provider response streak");
}

TEST(RouteState, CooldownSkipMarksTheSkippedPositionsOnce) {
  RouteStateV1 state = fresh({"a", "b", "c"});
  const std::vector<std::uint32_t> skipped = {0, 1, 0};
  EXPECT_EQ(state.cooldown_skip_advance(2, skipped, "cooling"), RouteAdvanceOutcome::advanced(2));
  EXPECT_EQ(state.rate_limit_sweep(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_FALSE(state.cooldown_skip_advance(3, skipped, "cooling"));
  EXPECT_EQ(state.rate_limit_failover_target(), std::nullopt);
}

core::Message routing(const RouteStateV1& state) {
  return core::Message{core::Message::ModelRoutingV1{state.snapshot(), base::Timestamp::from_unix_millis(0)}};
}
core::Message model_switch_v2() {
  core::Message m;
  m.value = core::Message::ModelSwitchV2{};
  return m;
}
core::Message model_switch_v1() {
  core::Message m;
  m.value = core::Message::ModelSwitchV1{};
  return m;
}

TEST(ReplayRouteState, FollowsTheLastRoutingRecordUnlessASwitchCameLater) {
  const ModelRoutingCatalog catalog = catalog_of({{"g", {"a", "b", "c"}}});
  RouteStateV1 state = fresh({"a", "b", "c"}, 1);
  const RouteStateV1 fallback = fresh({"a", "b", "c"}, 2);

  EXPECT_FALSE(replay_route_state(std::vector{routing(state), model_switch_v2()}, catalog, fallback));
  auto after_switch = replay_route_state(std::vector{model_switch_v2(), routing(state)}, catalog, fallback);
  ASSERT_TRUE(after_switch);
  EXPECT_EQ(after_switch->snapshot_ref().route.current_position, 1u);
  EXPECT_EQ(replay_route_state({}, catalog, fallback), fallback);
  EXPECT_FALSE(replay_route_state(std::vector{model_switch_v1()}, catalog, fallback));

  // An invalid later record is skipped for the earlier valid one.
  auto broken = state.snapshot();
  broken.route.current_position = 9;
  core::Message invalid{core::Message::ModelRoutingV1{broken, base::Timestamp::from_unix_millis(0)}};
  auto skipped = replay_route_state(std::vector{routing(state), invalid}, catalog, std::nullopt);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->snapshot_ref().current_selector, "b");
}

TEST(ReplayRouteState, AGroupNoLongerPublishedBecomesAConcreteRoute) {
  RouteStateV1 state = fresh({"a", "b", "c"}, 1);
  auto replayed = replay_route_state(std::vector{routing(state)}, catalog_of({}, 3), std::nullopt);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->snapshot_ref().route.target, (core::SelectionTargetV1{core::SelectionTargetV1::Concrete{"b"}}));
  EXPECT_EQ(replayed->snapshot_ref().route.candidates.size(), 1u);
  EXPECT_EQ(replayed->snapshot_ref().generation, 3u);
}

TEST(ReplayRouteState, AStateSurvivesWriteAndReplayUnchanged) {
  const ModelRoutingCatalog catalog = catalog_of({{"g", {"a", "b", "c"}}});
  RouteStateV1 state = fresh({"a", "b", "c"});
  (void)state.record_terminal_failure(provenance(state));
  const core::Message written = routing(state);
  auto read = rl::try_from_value<core::Message>(rl::to_value(written));
  ASSERT_TRUE(read);
  auto replayed = replay_route_state(std::vector{*read}, catalog, std::nullopt);
  ASSERT_TRUE(replayed);
  // Reconciling against the catalog drops the last transition record; the route, cursor and
  // failure episode come back unchanged, and a second round trip is a fixed point.
  auto expected = state.snapshot();
  expected.transition.reset();
  expected.transition_reason.reset();
  EXPECT_EQ(replayed->snapshot(), expected);
  EXPECT_TRUE(replayed->failures().empty());
  auto again = replay_route_state(std::vector{routing(*replayed)}, catalog, std::nullopt);
  EXPECT_EQ(again, replayed);
}

TEST(RollbackRouteSlot, RestoresOnlyThisWritersAdvance) {
  RouteStateV1 previous = fresh({"a", "b", "c"});
  RouteStateV1 written = previous;
  written.advance_to(1, "mine");
  RouteStateV1 other = previous;
  other.advance_to(2, "theirs");

  auto restored = rollback_route_slot(written, written, previous);
  EXPECT_FALSE(restored.skipped);
  EXPECT_EQ(restored.value, previous);
  auto concurrent = rollback_route_slot(other, written, previous);
  EXPECT_TRUE(concurrent.skipped);
  EXPECT_EQ(concurrent.value, other);
  EXPECT_TRUE(rollback_route_slot(std::nullopt, written, previous).skipped);
}

TEST(TerminalFailureReason, NamesTheMissingModel) {
  core::ProviderError missing{core::ProviderError::ModelNotFound{core::ModelNotFoundDetail::create("gpt-x")}};
  EXPECT_EQ(terminal_failure_reason(missing), "model not found (gpt-x)");
  core::ProviderError other{core::ProviderError::AuthFailed{}};
  EXPECT_EQ(terminal_failure_reason(other), other.display());
}

}  // namespace
}  // namespace ow::daemon::model_routing

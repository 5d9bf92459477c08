#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/routing_snapshot.hpp"

namespace ow::core {
namespace {

using Outcome = RouteFailureOutcome;
using Origin = RouteFailureOrigin;

SelectionTargetV1 group(std::string_view name) { return {SelectionTargetV1::Group{*ModelGroupName::make(name)}}; }

SelectionRoutingSnapshotV1 snapshot(std::vector<std::string> selectors, std::size_t position = 0) {
  return *SelectionRoutingSnapshotV1::make_at_position(group("g"), std::move(selectors), 7, position);
}

TEST(ModelGroupName, Rules) {
  for (std::string_view ok : {"a", "a-b_c9", "ostrawind:general-purpose"}) EXPECT_TRUE(ModelGroupName::make(ok)) << ok;
  EXPECT_TRUE(ModelGroupName::make("ostrawind:general-purpose")->is_reserved());
  EXPECT_FALSE(ModelGroupName::make("a")->is_reserved());
  EXPECT_EQ(ModelGroupName::make("").error().display(), "model group name must not be empty");
  EXPECT_TRUE(ModelGroupName::make(std::string(128, 'a')));
  EXPECT_EQ(ModelGroupName::make(std::string(129, '!')).error().display(), "model group name exceeds 128 bytes (got 129)");
  EXPECT_EQ(ModelGroupName::make(std::string("a\0b", 3)).error().display(),
            "model group name must not contain NUL bytes");
  for (std::string_view bad : {"Fast", "9lives", "_x", "-x", "a.b", "a b", "ostrawind:", "ostrawind:ostrawind:x",
                               "other:x", "caf\xc3\xa9"})
    EXPECT_EQ(ModelGroupName::make(bad).error().kind, ModelGroupNameError::Kind::Invalid) << bad;
  EXPECT_EQ(ModelGroupName::make("Fast").error().display(), "invalid model group name \"Fast\"");
  EXPECT_EQ(ModelGroupName::make(std::string(64, 'a') + std::string(32, '\xc3') ).error().kind,
            ModelGroupNameError::Kind::Invalid);
  auto read = rl::try_from_json<ModelGroupName>(R"("Fast")");
  EXPECT_EQ(read.error().message, "invalid model group name \"Fast\"");
}

TEST(SelectionTarget, KindsStayDistinct) {
  SelectionTargetV1 g = group("fast");
  SelectionTargetV1 c{SelectionTargetV1::Concrete{"fast"}};
  EXPECT_NE(g, c);
  EXPECT_EQ(g.display(), "fast");
  EXPECT_EQ(c.display(), "fast");
  EXPECT_EQ(rl::to_json(g), R"({"kind":"group","group":"fast"})");
  EXPECT_EQ(rl::to_json(c), R"({"kind":"concrete","selector":"fast"})");
  EXPECT_EQ(rl::try_from_json<SelectionTargetV1>(R"({"group":"x"})").error().message, "missing field `kind`");
  EXPECT_EQ(rl::try_from_json<SelectionTargetV1>(R"({"kind":"nope"})").error().message,
            "unknown variant `nope`, expected one of `concrete`, `group`, `legacy_tier`");
  EXPECT_EQ(rl::try_from_json<SelectionTargetV1>(R"({"kind":"legacy_tier"})").error().message, "missing field `tier`");
  EXPECT_EQ(rl::from_json<SelectionTargetV1>(R"({"tier":"mini","kind":"legacy_tier","x":1})"),
            (SelectionTargetV1{SelectionTargetV1::LegacyTier{"mini"}}));
}

TEST(ResolvedRoute, Construction) {
  EXPECT_EQ(ResolvedRouteV1::make(group("g"), {}, 5).error().display(),
            "model route must contain at least one candidate");
  EXPECT_EQ(ResolvedRouteV1::make(group("g"), {"a", "b"}, 2).error().display(), "route position 2 is outside 2 candidates");
  auto r = *ResolvedRouteV1::make(group("g"), {"a", "b", "a", "A", "a "}, 2);
  std::vector<RouteCandidateV1> expected = {{"a", 0, 1, 2}, {"b", 1, 1, 1}, {"a", 2, 2, 2}, {"A", 3, 1, 1}, {"a ", 4, 1, 1}};
  EXPECT_EQ(r.candidates, expected);
  EXPECT_EQ(r.current(), "a");
  auto read = rl::from_json<ResolvedRouteV1>(R"({"target":{"kind":"concrete","selector":"x"},"current_position":0})");
  EXPECT_TRUE(read.candidates.empty());
  auto cand = rl::from_json<RouteCandidateV1>(R"({"selector":"x","position":3})");
  EXPECT_EQ(cand, (RouteCandidateV1{"x", 3, 0, 0}));
  EXPECT_EQ(rl::try_from_json<RouteCandidateV1>(R"({"selector":"x"})").error().message, "missing field `position`");
}

TEST(RoutingSnapshot, OneCandidateExhaustsAtOnce) {
  auto s = snapshot({"a"});
  EXPECT_EQ(s.record_failure(Origin::Provider, "boom"), Outcome::exhausted());
  EXPECT_EQ(s.route.current_position, 0u);
  EXPECT_EQ(s.attempted_positions, std::vector<std::uint32_t>{0});
  EXPECT_EQ(s.episode_remaining_budget, 0u);
  EXPECT_FALSE(s.transition);
  EXPECT_FALSE(s.episode_active);
  EXPECT_TRUE(s.episode_exhausted);
}

TEST(RoutingSnapshot, AdvancesThroughItineraryThenExhausts) {
  auto s = snapshot({"a", "b", "c"});
  EXPECT_EQ(s.record_failure(Origin::Provider, "r1"), Outcome::advanced(1));
  EXPECT_TRUE(s.episode_active);
  EXPECT_EQ(s.current(), "b");
  EXPECT_EQ(s.record_failure(Origin::Provider, "r2"), Outcome::advanced(2));
  ASSERT_TRUE(s.transition);
  EXPECT_EQ(*s.transition, (RouteTransitionV1{1, 2, Origin::Provider, "r2"}));
  EXPECT_EQ(s.current_selector, "c");
  EXPECT_EQ(s.current_occurrence, 1u);
  EXPECT_EQ(s.record_failure(Origin::Provider, "r3"), Outcome::exhausted());
  EXPECT_FALSE(s.transition);
  EXPECT_EQ(s.transition_reason, "r2");
  EXPECT_TRUE(s.episode_exhausted);
  EXPECT_FALSE(s.episode_active);
  // A late failure cannot reopen the finished itinerary.
  auto before = s;
  EXPECT_EQ(s.record_failure(Origin::Provider, "late"), Outcome::not_eligible());
  EXPECT_EQ(s, before);
  s.reset_to_first();
  EXPECT_FALSE(s.episode_exhausted);
  EXPECT_EQ(s.transition_reason, "r2");
  EXPECT_EQ(s.record_failure(Origin::Provider, "again"), Outcome::advanced(1));
}

TEST(RoutingSnapshot, WrapsFromMiddleCursor) {
  auto s = snapshot({"a", "b", "c"}, 1);
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(2));
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(0));
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::exhausted());
}

TEST(RoutingSnapshot, IneligibleOriginsChangeNothing) {
  for (Origin o : {Origin::Daemon, Origin::Compaction, Origin::History, Origin::Permission, Origin::Task,
                   Origin::Cancellation, Origin::Shutdown, Origin::NoProgress}) {
    auto s = snapshot({"a", "b"});
    auto before = s;
    EXPECT_EQ(s.record_failure(o, "no"), Outcome::not_eligible());
    EXPECT_EQ(s, before);
    // Also while an episode runs.
    s.record_failure(Origin::Provider, "p");
    before = s;
    EXPECT_EQ(s.record_failure(o, "no"), Outcome::not_eligible());
    EXPECT_EQ(s, before);
  }
}

TEST(RoutingSnapshot, DuplicateSelectorsAreSeparatePositions) {
  auto s = snapshot({"a", "b", "a"});
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(2));
  EXPECT_EQ(s.current_selector, "a");
  EXPECT_EQ(s.current_occurrence, 2u);
}

TEST(RoutingSnapshot, RepeatedFailureAtTriedPositionCostsNothing) {
  auto s = snapshot({"a", "b", "c"});
  s.record_failure(Origin::Provider, "x");          // 0 tried, cursor 1
  s.route.current_position = 0;                     // owner retried position 0
  s.sync_current_identity();
  EXPECT_EQ(s.record_failure(Origin::Provider, "y"), Outcome::advanced(1));
  EXPECT_EQ(s.episode_remaining_budget, 2u);
  EXPECT_EQ(s.attempted_positions, std::vector<std::uint32_t>{0});
}

TEST(RoutingSnapshot, StoredActiveEpisodeWithoutItinerary) {
  auto s = snapshot({"a", "b"});
  s.episode_active = true;   // as read from an older record
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  EXPECT_EQ(s.episode_itinerary, (std::vector<std::uint32_t>{0, 1}));
}

TEST(RoutingSnapshot, ItineraryMembersBeyondRouteAreSkipped) {
  auto s = snapshot({"a", "b"});
  s.episode_active = true;
  s.episode_itinerary = {0, 9, 1};
  s.episode_remaining_budget = 3;
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::exhausted());
}

TEST(RoutingSnapshot, ReconcileCarriesRunningEpisode) {
  auto s = snapshot({"a", "b", "c"});
  ASSERT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  ASSERT_TRUE(s.reconcile_with_reason(group("g"), {"b", "c"}, 9, "reload"));
  EXPECT_EQ(s.route.current_position, 0u);
  EXPECT_EQ(s.current_selector, "b");
  EXPECT_EQ(s.episode_itinerary, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(s.attempted_positions.empty());
  EXPECT_EQ(s.episode_remaining_budget, 2u);
  EXPECT_TRUE(s.episode_active);
  EXPECT_FALSE(s.episode_exhausted);
  EXPECT_EQ(s.generation, 9u);
  EXPECT_EQ(s.transition_reason, "reload");
  EXPECT_FALSE(s.transition);
}

// A budget already spent down stays spent: reconciling to the same members must not refill it.
TEST(RoutingSnapshot, ReconcileKeepsALoweredStoredBudget) {
  auto s = snapshot({"a", "b", "c"});
  s.episode_active = true;   // as read back from a stored record
  s.episode_itinerary = {0, 1, 2};
  s.episode_remaining_budget = 1;
  ASSERT_TRUE(s.reconcile_with_reason(group("g"), {"a", "b", "c"}, 8, "reload"));
  EXPECT_EQ(s.episode_remaining_budget, 1u);
  EXPECT_EQ(s.episode_itinerary, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(s.episode_active);
  EXPECT_FALSE(s.episode_exhausted);
}

TEST(RoutingSnapshot, ReconcileLosingEveryMemberConsumesBudget) {
  auto s = snapshot({"a", "b"});
  ASSERT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  ASSERT_TRUE(s.reconcile_with_reason(group("g"), {"x", "y"}, 1, "reload"));
  EXPECT_EQ(s.route.current_position, 0u);
  EXPECT_EQ(s.episode_itinerary, std::vector<std::uint32_t>{0});
  EXPECT_EQ(s.episode_reconciliation_consumptions, 1u);
  EXPECT_EQ(s.episode_remaining_budget, 0u);
  EXPECT_TRUE(s.episode_exhausted);
  EXPECT_FALSE(s.episode_active);
}

TEST(RoutingSnapshot, ReconcileFollowsOccurrenceIdentity) {
  auto s = snapshot({"a", "b", "a"}, 2);
  ASSERT_TRUE(s.reconcile_with_reason(group("g"), {"a", "c"}, 1, "r"));
  EXPECT_EQ(s.route.current_position, 0u);
  auto t = snapshot({"a", "b", "a"}, 2);
  ASSERT_TRUE(t.reconcile_with_reason(group("g"), {"c", "a", "a"}, 1, "r"));
  EXPECT_EQ(t.route.current_position, 2u);
  EXPECT_EQ(t.current_occurrence, 2u);
  auto u = snapshot({"a", "b"}, 1);
  ASSERT_TRUE(u.reconcile_with_reason(group("g"), {"x", "y"}, 1, "r"));
  EXPECT_EQ(u.route.current_position, 0u);
}

TEST(RoutingSnapshot, ReconcileWhileIdleOrExhausted) {
  auto idle = snapshot({"a", "b"});
  idle.attempted_positions = {1};   // leftovers are cleared
  ASSERT_TRUE(idle.reconcile_with_reason(group("g"), {"b", "a"}, 2, "r"));
  EXPECT_TRUE(idle.attempted_positions.empty());
  EXPECT_FALSE(idle.episode_exhausted);
  EXPECT_EQ(idle.route.current_position, 1u);

  auto done = snapshot({"a"});
  ASSERT_EQ(done.record_failure(Origin::Provider, "x"), Outcome::exhausted());
  ASSERT_TRUE(done.reconcile_with_reason(group("g"), {"a", "b"}, 2, "r"));
  EXPECT_TRUE(done.episode_exhausted);
  EXPECT_FALSE(done.episode_active);
  EXPECT_TRUE(done.attempted_positions.empty());
  EXPECT_EQ(done.record_failure(Origin::Provider, "x"), Outcome::not_eligible());
}

TEST(RoutingSnapshot, FailedReconcileChangesNothing) {
  auto s = snapshot({"a", "b"});
  s.record_failure(Origin::Provider, "x");
  auto before = s;
  EXPECT_EQ(s.reconcile_with_reason(group("g"), {}, 3, "r").error().kind, RouteError::Kind::NoCandidates);
  EXPECT_EQ(s, before);
}

TEST(RoutingSnapshot, NewMembersNeverJoinRunningEpisode) {
  auto s = snapshot({"a", "b"});
  ASSERT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::advanced(1));
  ASSERT_TRUE(s.reconcile_with_reason(group("g"), {"a", "b", "c"}, 1, "r"));
  EXPECT_EQ(s.episode_itinerary, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(s.episode_remaining_budget, 1u);
  EXPECT_EQ(s.record_failure(Origin::Provider, "x"), Outcome::exhausted());
}

struct ValidateCase {
  std::string name;
  void (*mutate)(SelectionRoutingSnapshotV1&);
  std::string error;   // empty: valid
};

TEST(RoutingSnapshot, Validate) {
  const std::vector<ValidateCase> cases = {
      {"fresh", [](SelectionRoutingSnapshotV1&) {}, ""},
      {"no candidates", [](SelectionRoutingSnapshotV1& s) { s.route.candidates.clear(); },
       "model route must contain at least one candidate"},
      {"cursor", [](SelectionRoutingSnapshotV1& s) { s.route.current_position = 3; },
       "route position 3 is outside 3 candidates"},
      {"attempted", [](SelectionRoutingSnapshotV1& s) { s.attempted_positions = {1, 3, 4}; },
       "route position 3 is outside 3 candidates"},
      {"ordinal", [](SelectionRoutingSnapshotV1& s) { s.route.candidates[1].occurrence_ordinal = 2; },
       "route candidate \"b\" has occurrence ordinal 2 outside 1..=1"},
      {"ordinal zero", [](SelectionRoutingSnapshotV1& s) { s.route.candidates[1].occurrence_ordinal = 0; }, ""},
      {"identity", [](SelectionRoutingSnapshotV1& s) { s.current_selector = "zz"; },
       "durable route current identity does not match its cursor"},
      {"identity ordinal", [](SelectionRoutingSnapshotV1& s) { s.current_occurrence = 2; },
       "durable route current identity does not match its cursor"},
      {"unrecorded identity", [](SelectionRoutingSnapshotV1& s) {
         s.current_occurrence = 0;
         s.current_selector = "anything";
       }, ""},
  };
  for (const auto& c : cases) {
    auto s = snapshot({"a", "b", "c"});
    c.mutate(s);
    auto r = s.validate();
    if (c.error.empty()) EXPECT_TRUE(r) << c.name;
    else EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST(RoutingSnapshot, Json) {
  auto s = rl::from_json<SelectionRoutingSnapshotV1>(
      R"({"route":{"target":{"kind":"concrete","selector":"m"},"candidates":[{"selector":"m","position":0}],"current_position":0}})");
  EXPECT_EQ(s.current_selector, "");
  EXPECT_EQ(s.generation, 0u);
  EXPECT_FALSE(s.transition);
  EXPECT_TRUE(s.compatibility_overlays.is_empty());
  std::string text = rl::to_json(s);
  EXPECT_EQ(text.find("transition_reason"), std::string::npos);
  EXPECT_EQ(text.find("episode_itinerary"), std::string::npos);
  EXPECT_EQ(text.find("\"transition\""), std::string::npos);
  auto full = snapshot({"a", "b", "c"});
  full.record_failure(Origin::Provider, "x");
  EXPECT_EQ(rl::from_json<SelectionRoutingSnapshotV1>(rl::to_json(full)), full);
  EXPECT_EQ(rl::try_from_json<SelectionRoutingSnapshotV1>("{}").error().message, "missing field `route`");
  EXPECT_EQ(rl::try_from_json<SelectionRoutingSnapshotV1>(R"({"generation":1,"generation":2})").error().message,
            "duplicate field `generation`");
}

TEST(SubagentLaunchContext, RoundTripAndMissingField) {
  SubagentLaunchContextV1 ctx{2, 3, snapshot({"a", "b"}, 1), "/work", "task", "def"};
  EXPECT_EQ(rl::from_json<SubagentLaunchContextV1>(rl::to_json(ctx)), ctx);
  auto value = rl::to_value(ctx);
  value.as_object().erase("rendered_definition");
  value.as_object()["extra"] = 1;
  EXPECT_EQ(rl::try_from_value<SubagentLaunchContextV1>(value).error().message, "missing field `rendered_definition`");
  value.as_object()["rendered_definition"] = "def";
  EXPECT_EQ(rl::from_value<SubagentLaunchContextV1>(value), ctx);
}

}  // namespace
}  // namespace ow::core

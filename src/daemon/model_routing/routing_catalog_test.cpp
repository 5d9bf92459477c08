#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/model_routing/routing_test_support.hpp"

namespace ow::daemon::model_routing {
namespace {

using testing::catalog_of;
using testing::group_name;
using testing::group_target;
using testing::models_config;
using std::chrono::seconds;

TEST(RoutingCatalog, LooksUpTargets) {
  const ModelRoutingCatalog catalog = catalog_of({{"fast", {"m0", "m1"}}});
  auto concrete = catalog.route_for_target(core::SelectionTargetV1{core::SelectionTargetV1::Concrete{"m2"}});
  ASSERT_TRUE(concrete);
  EXPECT_EQ(concrete->candidates.size(), 1u);
  EXPECT_EQ(concrete->candidates[0].selector, "m2");
  auto tier = catalog.route_for_target(core::SelectionTargetV1{core::SelectionTargetV1::LegacyTier{"fu\"ll"}});
  ASSERT_FALSE(tier);
  EXPECT_EQ(tier.error().display(), "legacy tier target \"fu\\\"ll\" requires an expanded route");
  auto missing = catalog.route_for_group(group_name("slow"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "model group ModelGroupName(\"slow\") is not present in the published route catalog; the group route was "
            "dropped or withheld at config load because a referenced provider or model is unavailable \u2014 run "
            "`ostrawind doctor` to diagnose");
  EXPECT_EQ(catalog.group_names(), std::vector<std::string>{"fast"});
  EXPECT_EQ(catalog.route_for_group(std::string_view("fast")), (std::vector<std::string>{"m0", "m1"}));
}

TEST(RoutingCatalog, RouteForActiveModelFindsItsGroupAndPosition) {
  const config::Config config = models_config(4);
  const ModelRoutingCatalog catalog = catalog_of({{"one", {"m0", "m1"}}, {"two", {"m2", "m3"}}});
  auto route = catalog.route_for_active_model(config, "m3");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->snapshot_ref().route.target, group_target("two"));
  EXPECT_EQ(route->snapshot_ref().route.current_position, 1u);
  EXPECT_FALSE(catalog.route_for_active_model(config, "elsewhere"));
}

TEST(RoutingCatalog, PrepareCandidateChecksGenerationAndSelector) {
  const config::Config config = models_config(2);
  const ModelRoutingCatalog catalog = catalog_of({{"g", {"m0", "ghost"}}}, 5);
  auto old = RouteStateV1::fresh(group_target("g"), {"m0", "ghost"}, 4);
  auto stale = catalog.prepare_candidate(*old, config);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "route catalog generation 5 does not match route generation 4");

  auto state = RouteStateV1::fresh(group_target("g"), {"m0", "ghost"}, 5);
  auto prepared = catalog.prepare_candidate(*state, config);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->model.name, "m0");
  EXPECT_EQ(prepared->selection.model, "m0");
  state->advance_to(1, "next");
  auto ghost = catalog.prepare_candidate(*state, config);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().display(), "route candidate selector is invalid: model 'ghost' is not configured");
}

struct ScanFixture {
  config::Config config = models_config(3);
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  provider_health::ProviderCooldowns cooldowns{clock};
  RouteStateV1 at(std::uint32_t position) const {
    return *RouteStateV1::fresh_at_position(group_target("g"), {"m0", "m1", "m2"}, 1, position);
  }
};

TEST(ScanRouteForCooldowns, SkipsCoolingCandidatesFromTheCursor) {
  ScanFixture f;
  f.cooldowns.record("p1", 30);
  f.cooldowns.record("p2", 30);
  const RouteCooldownScan skip = scan_route_for_cooldowns(f.at(1), f.cooldowns, f.config);
  EXPECT_EQ(skip, (RouteCooldownScan{RouteCooldownScan::Kind::skip, {1, 2}, "p0", 0, {}, {}}));
  EXPECT_EQ(scan_route_for_cooldowns(f.at(0), f.cooldowns, f.config).kind, RouteCooldownScan::Kind::clear);

  f.cooldowns.record("p0", 30);
  ScanFixture g;
  g.cooldowns.record("p0", 30);
  g.cooldowns.record("p1", 10);
  g.cooldowns.record("p2", 10);
  const RouteCooldownScan all = scan_route_for_cooldowns(g.at(0), g.cooldowns, g.config);
  EXPECT_EQ(all.kind, RouteCooldownScan::Kind::all_cooling);
  EXPECT_EQ(all.provider, "p1");
  EXPECT_EQ(all.remaining, (RemainingTime{10, 0}));
  EXPECT_EQ(all_route_candidates_cooling(g.cooldowns, g.config, g.at(0).snapshot_ref().route),
            (std::pair<std::string, RemainingTime>{"p1", {10, 0}}));
}

TEST(ScanRouteForCooldowns, AnUnresolvableCandidateEndsTheScanByItsSelector) {
  ScanFixture f;
  f.cooldowns.record("p0", 30);
  RouteStateV1 state = *RouteStateV1::fresh(group_target("g"), {"m0", "ghost", "m2"}, 1);
  EXPECT_EQ(scan_route_for_cooldowns(state, f.cooldowns, f.config),
            (RouteCooldownScan{RouteCooldownScan::Kind::skip, {0}, "ghost", 1, {}, {}}));
  EXPECT_FALSE(all_route_candidates_cooling(f.cooldowns, f.config, state.snapshot_ref().route));
}

config::Config admission_config() {
  // m0 and m1 load tools natively deferred on an eager-only dialect: refused at admission.
  config::Config config = models_config(3, config::ApiType::OpenAiChatCompletions);
  for (const char* name : {"m0", "m1"}) config.models.find(std::string(name))->second.tool_loading = core::ToolLoading::NativeDeferred;
  return config;
}

TEST(PrepareAdmissibleCandidate, AdvancesPastRefusedCandidates) {
  const config::Config config = admission_config();
  const ModelRoutingCatalog catalog = catalog_of({{"g", {"m2", "m0", "m1"}}});
  auto admitted = prepare_admissible_candidate(catalog, *RouteStateV1::fresh(group_target("g"), {"m2", "m0", "m1"}, 1), config);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->advanced_route);

  auto from_refused = prepare_admissible_candidate(
      catalog, *RouteStateV1::fresh_at_position(group_target("g"), {"m2", "m0", "m1"}, 1, 1), config);
  ASSERT_TRUE(from_refused);
  ASSERT_TRUE(from_refused->advanced_route);
  EXPECT_EQ(from_refused->advanced_route->snapshot_ref().route.current_position, 0u);
  EXPECT_FALSE(from_refused->advanced_route->snapshot_ref().transition);
  EXPECT_EQ(from_refused->candidate.model.name, "m2");

  const ModelRoutingCatalog refused = catalog_of({{"g", {"m0", "m1"}}});
  auto none = prepare_admissible_candidate(refused, *RouteStateV1::fresh(group_target("g"), {"m0", "m1"}, 1), config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().refusals.size(), 2u);
  EXPECT_EQ(none.error().display(), "no admissible candidate remains for model group 'g': m0: " +
                                        none.error().refusals[0].reason + "; m1: " + none.error().refusals[1].reason);
}

TEST(ConsumerSelection, GroupSelectorsNeedAPrefix) {
  const config::Config config = models_config(2);
  const ModelRoutingCatalog catalog = catalog_of({{"duo", {"m1", "m0"}}});
  auto bare = resolve_consumer_selection(catalog, config, "duo");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(),
            "model group references require a prefix: use '@mg:duo', '@modelgroup:duo', 'mg:duo', or 'modelgroup:duo'");
  for (const char* selector : {"@mg:duo", "@modelgroup:duo", "mg:duo", "modelgroup:duo"}) {
    auto group = resolve_consumer_selection(catalog, config, selector);
    ASSERT_TRUE(group) << selector;
    ASSERT_TRUE(group->route);
    EXPECT_EQ(group->route->snapshot_ref().route.current_position, 0u);
    EXPECT_EQ(group->model.name, "m1");
  }
  auto plain = resolve_consumer_selection(catalog, config, "m0");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->route);
  auto empty = resolve_consumer_selection(catalog, config, "@mg:");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("invalid model group reference '@mg:': ")) << empty.error();
  auto unknown = resolve_consumer_selection(catalog, config, "@mg:trio");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("model group ModelGroupName(\"trio\") is not present")) << unknown.error();
  EXPECT_FALSE(selection_baseline_route(config, catalog, "m0"));
  EXPECT_TRUE(selection_baseline_route(config, catalog, "@mg:duo"));
}

TEST(ConsumerSelection, SubagentsStartOnConsecutiveFreeMembers) {
  ScanFixture f;
  const ModelRoutingCatalog catalog = catalog_of({{"trio", {"m0", "m1", "m2"}}});
  auto start = [&](const provider_health::ProviderCooldowns* cooldowns) {
    auto selection = resolve_subagent_model_selection(catalog, cooldowns, 5, f.config, "@mg:trio");
    EXPECT_TRUE(selection && *selection);
    return (*selection)->initial_route->route.current_position;
  };
  EXPECT_EQ(start(&f.cooldowns), 2u);
  EXPECT_EQ(start(nullptr), 2u);
  f.cooldowns.record("p2", 30);
  EXPECT_EQ(start(&f.cooldowns), 0u);
  f.cooldowns.record("p0", 30);
  f.cooldowns.record("p1", 30);
  EXPECT_EQ(start(&f.cooldowns), 2u);
  auto unknown_model = resolve_subagent_model_selection(catalog, &f.cooldowns, 0, f.config, "ghost");
  ASSERT_TRUE(unknown_model);
  EXPECT_FALSE(*unknown_model);
}

TEST(ModelGroupDegradation, LatchesOncePerDistinctSet) {
  const std::vector<ModelGroupDegradation> degradations = {{"b", {"x"}}, {"a", {"y", "z"}}};
  const std::string body = model_group_degradation_body(degradations);
  EXPECT_EQ(body, "a: y, z\nb: x\nRun `ostrawind doctor` to diagnose model-group routes.");
  const std::string latch = model_group_degradation_latch(body);
  EXPECT_EQ(latch.size(), 16u);
  EXPECT_EQ(model_group_degradation_latch(""), "cbf29ce484222325");

  auto same = plan_model_group_degradation_transition(degradations, latch);
  EXPECT_EQ(same.latch, latch);
  EXPECT_FALSE(same.reminder_body);
  EXPECT_FALSE(same.delta);
  auto changed = plan_model_group_degradation_transition(degradations, std::string("0000000000000000"));
  EXPECT_EQ(changed.reminder_body, body);
  ASSERT_TRUE(changed.delta);
  const auto& write = std::get<core::StateDelta::ScratchWrite>(changed.delta->v);
  EXPECT_EQ(write.key, "builtin.model_groups.degraded");
  EXPECT_EQ(write.value, boost::json::value(latch));
  auto cleared = plan_model_group_degradation_transition({}, latch);
  ASSERT_TRUE(cleared.delta);
  EXPECT_FALSE(cleared.reminder_body);
  EXPECT_TRUE(value_is_clear_latch(std::get<core::StateDelta::ScratchWrite>(cleared.delta->v).value));
  auto nothing = plan_model_group_degradation_transition({}, std::nullopt);
  EXPECT_FALSE(nothing.delta);
  EXPECT_FALSE(nothing.latch);

  const auto now = base::Timestamp::from_unix_millis(1000);
  EXPECT_TRUE(model_group_degradation_reminder_for_latch(degradations, latch, now));
  EXPECT_FALSE(model_group_degradation_reminder_for_latch({{"a", {"y"}}}, latch, now));

  EXPECT_FALSE(value_is_clear_latch(boost::json::value(latch)));
  EXPECT_FALSE(value_is_clear_latch(boost::json::parse(R"({"__ostrawind_clear_latch": false})")));
  EXPECT_FALSE(value_is_clear_latch(boost::json::parse("[1]")));
}

}  // namespace
}  // namespace ow::daemon::model_routing

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/cache_tracking/cache_tracking.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::cache_tracking {
namespace {

providers::TurnRequest request_with_schema(const char* schema_json) {
  config::ModelConfig model;
  model.name = "m";
  model.provider = "p";
  providers::TurnRequest request = providers::TurnRequest::make({}, model, std::nullopt);
  request.instructions = "system";
  core::ToolExposurePlan plan;
  plan.full_schema.push_back(core::ToolDefinition{"read", "reads", boost::json::parse(schema_json), {}, {}});
  request.tools = plan;
  return request;
}

CachePrefixFingerprint fp(int n) {
  CachePrefixFingerprint f;
  f.digest[0] = static_cast<std::uint8_t>(n);
  return f;
}

TEST(CachePrefixFingerprint, KeyOrderInsideSchemasDoesNotMatter) {
  const auto a = CachePrefixFingerprint::from_request(
      request_with_schema(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})"), "main");
  const auto b = CachePrefixFingerprint::from_request(
      request_with_schema(R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})"), "main");
  EXPECT_EQ(a, b);
  const auto other_namespace = CachePrefixFingerprint::from_request(
      request_with_schema(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})"), "agent-1");
  EXPECT_NE(a, other_namespace);
  auto forced = request_with_schema(R"({})");
  const auto unforced_fp = CachePrefixFingerprint::from_request(forced, "main");
  forced.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"read"}};
  EXPECT_NE(CachePrefixFingerprint::from_request(forced, "main"), unforced_fp);
}

TEST(CachePrefixFingerprint, FieldFramingKeepsAdjacentFieldsApart) {
  // "ab" + "c" and "a" + "bc" must not collide: each value is length-prefixed.
  auto first = request_with_schema("{}");
  first.model.provider = "ab";
  first.model.name = "c";
  auto second = request_with_schema("{}");
  second.model.provider = "a";
  second.model.name = "bc";
  EXPECT_NE(CachePrefixFingerprint::from_request(first, "main"), CachePrefixFingerprint::from_request(second, "main"));
}

TEST(CacheHitState, KeepsFourDistinctHitsOldestFirst) {
  CacheHitState state;
  for (int i = 1; i <= 4; ++i) state.record_hit(fp(i));
  state.record_hit(fp(1));   // held already: no reordering
  EXPECT_EQ(state.recent_hits.front(), fp(1));
  state.record_hit(fp(5));
  EXPECT_FALSE(state.matches_hit(fp(1)));
  EXPECT_TRUE(state.matches_hit(fp(2)));
  EXPECT_EQ(state.recent_hits.size(), 4u);
}

TEST(CacheHitState, AnInvalidationSilencesAttemptsStartedBeforeIt) {
  CacheHitState state;
  state.record_hit(fp(1));
  const PendingCacheFingerprint pending{fp(1), state.generation};
  const usage::UsageSnapshot miss{60'000, 10, std::nullopt, 0, core::UsageSource::provider};
  EXPECT_TRUE(observe_attempt_usage(state, pending, miss, true).alert);

  state.hard_invalidate();
  state.record_hit(fp(1));
  EXPECT_FALSE(observe_attempt_usage(state, pending, miss, true).alert);
  const usage::UsageSnapshot hit{60'000, 10, std::nullopt, 500, core::UsageSource::provider};
  const PendingCacheFingerprint stale{fp(9), 0};
  observe_attempt_usage(state, stale, hit, true);
  EXPECT_FALSE(state.matches_hit(fp(9)));
  observe_attempt_usage(state, PendingCacheFingerprint{fp(9), state.generation}, hit, true);
  EXPECT_TRUE(state.matches_hit(fp(9)));
}

}  // namespace
}  // namespace ow::daemon::cache_tracking

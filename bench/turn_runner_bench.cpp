// Per-turn costs of the provider runtime: the prompt-prefix fingerprint of a request with 60
// tools and request options, building the main session's runner, and the cooldown scan of an
// eight-candidate model group.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "daemon/cache_tracking/cache_tracking.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "providers/provider.hpp"

namespace {

using namespace ow;

providers::TurnRequest request_with_tools(int count) {
  config::ModelConfig model;
  model.name = "m";
  model.provider = "p";
  providers::TurnRequest request = providers::TurnRequest::make({}, model, std::nullopt);
  request.instructions = std::string(20000, 's');
  core::ToolExposurePlan plan;
  for (int i = 0; i < count; ++i) {
    boost::json::value schema = boost::json::parse(
        R"({"type":"object","required":["path"],"properties":{"path":{"type":"string","description":"file"},)"
        R"("limit":{"type":"integer","minimum":1},"flags":{"type":"array","items":{"type":"string"}}}})");
    plan.full_schema.push_back(core::ToolDefinition{"tool_" + std::to_string(i), std::string(400, 'd'), schema, {}, {}});
  }
  request.tools = plan;
  core::ResolvedSelectionV1 selection;
  selection.model = "m";
  for (const char* key : {"service_tier", "speed", "zdr", "sort"}) {
    selection.effective_options.map.insert(*core::RequestOptionKey::make(key), core::RequestOptionValue::boolean(true));
  }
  request.resolved_selection = selection;
  request.tool_choice = core::ToolChoice{core::ToolChoice::Auto{}};
  return request;
}

void BM_CachePrefixFingerprint60Tools(benchmark::State& state) {
  const providers::TurnRequest request = request_with_tools(60);
  for (auto _ : state) {
    benchmark::DoNotOptimize(daemon::cache_tracking::CachePrefixFingerprint::from_request(request, "main"));
  }
}
BENCHMARK(BM_CachePrefixFingerprint60Tools)->Unit(benchmark::kMicrosecond);

config::EffectiveConfig group_config(int members) {
  config::EffectiveConfig config;
  std::vector<std::string> selectors;
  for (int i = 0; i < members; ++i) {
    config::ProviderConfig provider;
    provider.name = "p" + std::to_string(i);
    provider.api_type = config::ApiType::OpenAiChatCompletions;
    config.config.providers.push_back(provider);
    config::ModelConfig model;
    model.name = "m" + std::to_string(i);
    model.provider = provider.name;
    model.provider_name = "wire-" + model.name;
    config.config.models.insert_or_assign(model.name, model);
    selectors.push_back(model.name);
  }
  auto name = *core::ModelGroupName::make("octet");
  config.model_group_routes.insert_or_assign(
      name, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{name}}, selectors, 0));
  return config;
}

void BM_BuildMainSessionTurnRunner(benchmark::State& state) {
  config::EffectiveConfig config = group_config(8);
  daemon::state::ProviderMap providers;
  for (const auto& p : config.config.providers) providers[p.name] = nullptr;
  daemon::state::AppStateArgs args;
  args.context = daemon::state::SessionContext{core::SessionId::random(), "/", "untitled", base::Timestamp{1'700'000'000, 0}};
  args.credential = std::make_shared<const std::string>("secret");
  args.routing_catalog = std::make_shared<const daemon::model_routing::ModelRoutingCatalog>(
      daemon::model_routing::ModelRoutingCatalog::from_config(config, 0));
  args.config = config;
  args.providers = providers;
  args.selection.model = "m3";
  auto app = daemon::state::new_with_context_and_routes(std::move(args)).state;
  for (auto _ : state) {
    auto runner = daemon::turn_runner::build_main_session_turn_runner(
        app, daemon::turn_runner::TurnInvocation{std::nullopt, 0, core::PromptId::new_v7()});
    benchmark::DoNotOptimize(runner);
  }
}
BENCHMARK(BM_BuildMainSessionTurnRunner)->Unit(benchmark::kMicrosecond);

void BM_ScanRouteForCooldownsEightCandidates(benchmark::State& state) {
  const config::EffectiveConfig config = group_config(8);
  const auto catalog = daemon::model_routing::ModelRoutingCatalog::from_config(config, 0);
  auto route = catalog.route_for_active_model(config.config, "m0");
  auto clock = std::make_shared<rt::ManualClock>();
  daemon::provider_health::ProviderCooldowns cooldowns(clock);
  for (int i = 0; i < 8; ++i) cooldowns.record("p" + std::to_string(i), 30 + i);   // every candidate cooling: a full scan
  for (auto _ : state) {
    benchmark::DoNotOptimize(daemon::model_routing::scan_route_for_cooldowns(*route, cooldowns, config.config));
  }
}
BENCHMARK(BM_ScanRouteForCooldownsEightCandidates)->Unit(benchmark::kMicrosecond);

}  // namespace

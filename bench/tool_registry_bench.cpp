// The session tool registry: a full build with two MCP servers of 100 tools each (rebuilt on
// every MCP or configuration change), and the exposure plan that every model request rebuilds
// over 60 built-in and 200 MCP tools.
#include <benchmark/benchmark.h>

#include "base/test_temp_dir.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/testing.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
using namespace ow::daemon::tool_registry;

std::vector<std::string> numbered(std::string_view prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

void BM_RegistryBuild_TwoMcpServersOf100Tools(benchmark::State& state) {
  base::TempDir tmp;
  rt::TestRuntime runtime;
  config::EffectiveConfig config;
  config.config.mcp_servers["alpha"] = config::McpServerConfig{};
  config.config.mcp_servers["beta"] = config::McpServerConfig{};
  RegistryInputs in;
  in.config = std::make_shared<const config::EffectiveConfig>(config);
  in.model.name = "m1";
  in.sessions_root = tmp / "sessions";
  in.session_id = core::SessionId::random();
  in.session_state = std::make_shared<rt::Locked<core::DurableSessionState>>();
  in.mcp = std::make_shared<const McpServerMap>(
      McpServerMap{{"alpha", std::make_shared<testing::FakeMcpServer>("alpha", numbered("tool_", 100))},
                   {"beta", std::make_shared<testing::FakeMcpServer>("beta", numbered("tool_", 100))}});
  std::size_t tools = 0;
  for (auto _ : state) {
    auto built = runtime.block_on(build_tool_registry_with_extensions_report(in));
    if (!built) state.SkipWithError(built.error().display().c_str());
    tools = built ? built->tools.size() : 0;
    benchmark::DoNotOptimize(built);
  }
  state.counters["tools"] = static_cast<double>(tools);
}
BENCHMARK(BM_RegistryBuild_TwoMcpServersOf100Tools)->Unit(benchmark::kMillisecond);

void BM_ExposurePlan_60BuiltinAnd200Mcp(benchmark::State& state) {
  const auto loading = static_cast<core::ToolLoading>(state.range(0));
  ToolDefinitionMap definitions;
  std::vector<std::string> allowed;
  for (const auto& name : numbered("builtin_", 59)) allowed.push_back(name);
  allowed.push_back("tool_search");
  for (const auto& name : numbered("mcp__srv__tool_", 200)) allowed.push_back(name);
  for (const auto& name : allowed)
    definitions.emplace(name, core::ToolDefinition{name, "Does " + name + ".", boost::json::object{{"type", "object"}},
                                                   {}, {}});
  const FacetToolSelection facet{allowed, numbered("builtin_", 20)};
  core::RevealedNames revealed;
  for (const auto& name : numbered("mcp__srv__tool_", 10)) revealed.insert(name);
  core::ToolExposureConfig config;
  config.model_tool_loadings = {loading};
  config.mcp_server_count = 1;
  for (auto _ : state) {
    core::ToolExposurePlan plan =
        build_exposure_plan({facet, loading, nullptr, revealed, definitions, config, std::nullopt, {}, {}});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ExposurePlan_60BuiltinAnd200Mcp)
    ->Arg(static_cast<int>(core::ToolLoading::Eager))
    ->Arg(static_cast<int>(core::ToolLoading::NativeDeferred))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

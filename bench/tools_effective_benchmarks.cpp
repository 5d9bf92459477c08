// GET /tools/effective, each request on a connection of its own, from the first byte sent to
// the last byte read; p50 and p99 over the iterations, and the tools in the plan. Once on the
// real daemon (the scripted provider's configuration, so the session's own built-in tools), once
// on the routes served in process with a registry of 60 tools the facet lists. Its own binary
// (the file's name keeps it out of ow_bench).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/tool/tool.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon_process.hpp"

namespace {

using namespace ow::bench;
using EffectiveClock = std::chrono::steady_clock;

// The plan's tools: those sent whole, those behind tool search, and the hidden ones.
std::size_t planned_tools(const std::string& reply) {
  const std::size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return 0;
  boost::system::error_code ec;
  const boost::json::value answer = boost::json::parse(std::string_view(reply).substr(body + 4), ec);
  if (ec || !answer.is_object()) return 0;
  const boost::json::object& plan = answer.at("plan").as_object();
  return plan.at("full_schema").as_array().size() + plan.at("deferred_catalog").as_array().size() +
         plan.at("hidden").as_array().size();
}

// Times GET /tools/effective once per iteration (its wall time is the iteration's), after one
// request that must answer 200; reports p50, p99 and the planned tools.
void time_tools_effective(benchmark::State& state, const DaemonRun& run) {
  const std::string first = http_get(run, "/tools/effective");
  if (!first.starts_with("HTTP/1.1 200")) {
    state.SkipWithError("GET /tools/effective did not answer 200");
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto sent = EffectiveClock::now();
    const std::string reply = http_get(run, "/tools/effective");
    const double seconds = std::chrono::duration<double>(EffectiveClock::now() - sent).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e3);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["tools"] = static_cast<double>(planned_tools(first));
}

void BM_ToolsEffective(benchmark::State& state) {
  DaemonTree tree;
  DaemonRun run = spawn_daemon(tree, *ow::core::SessionId::parse("0k3a9z-amber"), false, "tools-effective");
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = health_ok(run);
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    state.SkipWithError("the daemon did not answer /health");
    if (run.pid > 0) (void)stop(run);
    return;
  }
  time_tools_effective(state, run);
  (void)stop(run);
}
BENCHMARK(BM_ToolsEffective)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

// A tool with a definition of ordinary size: a paragraph of description and three parameters.
class SizedTool final : public ow::core::Tool {
 public:
  explicit SizedTool(std::string name) : name_(std::move(name)) {}
  ow::rt::Task<ow::core::ToolDefinition> definition() const override {
    ow::core::ToolDefinition d;
    d.name = name_;
    d.description = "Does one thing to the project for the benchmark; it reads the named path, applies the "
                    "requested change and reports what it did in a few lines of text. " + name_;
    d.input_schema = ow::rl::Json(boost::json::parse(
        R"({"type":"object","properties":{"path":{"type":"string","description":"The file."},)"
        R"("mode":{"type":"string","enum":["a","b","c"]},"limit":{"type":"integer","minimum":1}},"required":["path"]})"));
    co_return d;
  }
  ow::rt::Task<ow::core::ToolOutput> execute(boost::json::value, const ow::core::ToolContext&) const override {
    co_return ow::core::ToolOutput{};
  }

 private:
  std::string name_;
};

void BM_ToolsEffectiveSixtyToolsInProcess(benchmark::State& state) {
  ow::config::EffectiveConfig config;
  ow::config::ModelConfig model;
  model.name = "m1";
  config.config.models.insert_or_assign("m1", model);
  ow::daemon::routes::testing::RouteHarnessOptions options;
  options.config = std::move(config);
  ow::daemon::routes::testing::RouteHarness harness(std::move(options));
  ow::core::ToolMap tools;
  ow::daemon::services::FacetDefinition execute;
  execute.name = "execute";
  for (int i = 0; i < 60; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    tools.insert_or_assign(name, std::make_shared<SizedTool>(name));
    execute.effective_tools.push_back(name);
    if (i < 10) execute.undeferred_tools.push_back(name);
  }
  harness.state()->services.tool_registry.store(std::move(tools));
  harness.state()->services.facet_registry.store(std::shared_ptr<const ow::daemon::services::FacetRegistry>(
      std::make_shared<const ow::daemon::services::InMemoryFacetRegistry>(
          std::vector<ow::daemon::services::FacetDefinition>{execute})));
  DaemonRun run;
  run.port = harness.port();
  run.token = harness.token();
  time_tools_effective(state, run);
}
BENCHMARK(BM_ToolsEffectiveSixtyToolsInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

// The capacity estimate a model switch makes when it has no measured figure, over the generated
// 5,000-entry session with 50 tool definitions: the compactable-history scan plus history,
// definitions and allowance (the token memo warm, as in a running daemon). Reports ms per call.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "compaction_session.hpp"
#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"

namespace {

using namespace ow;

std::vector<core::ToolDefinition> fifty_tools() {
  std::vector<core::ToolDefinition> out;
  for (int i = 0; i < 50; ++i) {
    core::ToolDefinition d;
    d.name = "tool_" + std::to_string(i);
    d.description = "Does the work of tool " + std::to_string(i) + " on the project's files and reports what changed.";
    d.input_schema = boost::json::parse(
        R"({"type":"object","properties":{"path":{"type":"string","description":"A path in the project"},)"
        R"("limit":{"type":"integer","minimum":1},"mode":{"type":"string","enum":["fast","full","dry_run"]}},)"
        R"("required":["path"]})");
    out.push_back(std::move(d));
  }
  return out;
}

void BM_SwitchCapacityEstimate(benchmark::State& state) {
  const std::vector<core::Message>& history = bench::compaction_session();
  const std::vector<core::ToolDefinition> tools = fifty_tools();
  std::uint64_t estimate = 0;
  for (auto _ : state) {
    const bool compactable = daemon::compaction::has_compactable_history(history);
    const std::vector<core::Message> copy = history;   // the check estimates a copy
    estimate = daemon::compaction::switch_capacity_estimate(copy, tools, config::ModelVariant::openai);
    benchmark::DoNotOptimize(compactable);
    benchmark::DoNotOptimize(estimate);
  }
  state.counters["entries"] = static_cast<double>(history.size());
  state.counters["estimated_input_tokens"] = static_cast<double>(estimate);
}
BENCHMARK(BM_SwitchCapacityEstimate)->Unit(benchmark::kMillisecond);

}  // namespace

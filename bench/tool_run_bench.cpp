// What running one call through run_tool_with_settlement costs around a tool that does nothing:
// resolution, input checks (the validator compiled once), timeout choice, span, the tool's own
// task and the five-way wait, measured inside the runtime per call; and, for comparison, the
// bare spawn and join of the same tool's execute. Latencies are p50/p99 counters in
// microseconds.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "daemon/agent_loop/tool_run/tool_execution.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
using namespace ow::daemon::agent_loop::tool_run;
using Clock = std::chrono::steady_clock;

class NoOpTool final : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override {
    static const boost::json::value schema =
        boost::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
    co_return core::ToolDefinition{"noop", "does nothing", schema, std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput::success("ok");
  }
};

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

struct Bench {
  std::shared_ptr<daemon::turn_runner::TurnRunner> runner = std::make_shared<daemon::turn_runner::TurnRunner>();
  std::shared_ptr<const core::ToolMap> registry;
  ToolRunServices services;
  ToolUses uses;
  ToolResults results;

  Bench() {
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.session_id = core::SessionId::random();
    core::ToolMap tools;
    tools.emplace("noop", std::make_shared<NoOpTool>());
    registry = std::make_shared<const core::ToolMap>(std::move(tools));
  }
};

rt::Task<double> one_run(Bench* bench) {
  core::ToolContext context("/tmp", {}, nullptr, "s", "a");
  context.tool_use_id = "call-1";
  boost::json::value input = boost::json::parse(R"({"path":"a.txt"})");
  std::shared_ptr<daemon::turn_runner::TurnRunner> runner = bench->runner;
  std::shared_ptr<const core::ToolMap> registry = bench->registry;
  // Named arguments: a temporary in a co_await call is a gcc 12 trap.
  std::string name = "noop";
  std::string call_id = "call-1";
  std::optional<daemon::allowed_paths::AllowedPathGrantSet> no_grant;
  const auto start = Clock::now();
  ToolRunOutcome outcome =
      co_await run_tool_with_settlement(std::move(runner), std::move(name), std::move(call_id), std::move(context),
                                        std::move(input), std::move(registry), &bench->uses, &bench->results,
                                        &bench->services, std::move(no_grant), 1);
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!std::holds_alternative<ToolRunCompleted>(outcome.value)) throw std::runtime_error("call did not complete");
  co_return micros;
}

rt::Task<double> one_bare_task(Bench* bench) {
  auto context = std::make_shared<core::ToolContext>("/tmp", core::SessionShellEnv{}, nullptr, "s", "a");
  std::shared_ptr<core::Tool> tool = bench->registry->at("noop");
  boost::json::value input = boost::json::parse(R"({"path":"a.txt"})");
  const auto start = Clock::now();
  auto task = rt::spawn(tool->execute(std::move(input), *context), "tool");
  auto ended = co_await task.join();
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!ended) throw std::runtime_error("tool failed");
  co_return micros;
}

void report(benchmark::State& state, const std::vector<double>& micros) {
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

void BM_ToolRunNoOp(benchmark::State& state) {
  Bench bench;
  rt::Runtime runtime({.worker_threads = 3});
  std::vector<double> micros;
  for (auto _ : state) micros.push_back(runtime.block_on(one_run(&bench)));
  report(state, micros);
}
BENCHMARK(BM_ToolRunNoOp)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_ToolTaskNoOpBaseline(benchmark::State& state) {
  Bench bench;
  rt::Runtime runtime({.worker_threads = 3});
  std::vector<double> micros;
  for (auto _ : state) micros.push_back(runtime.block_on(one_bare_task(&bench)));
  report(state, micros);
}
BENCHMARK(BM_ToolTaskNoOpBaseline)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

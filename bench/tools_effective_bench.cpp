// GET /tools/effective on a real daemon (the scripted provider's configuration, so the
// session's whole built-in tool set): each request on a connection of its own, from the first
// byte sent to the last byte read; p50 and p99 over the iterations, and the tools in the plan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>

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
  const std::string first = http_get(run, "/tools/effective");
  if (!first.starts_with("HTTP/1.1 200")) {
    state.SkipWithError("GET /tools/effective did not answer 200");
    (void)stop(run);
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
  (void)stop(run);
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["tools"] = static_cast<double>(planned_tools(first));
}
BENCHMARK(BM_ToolsEffective)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace

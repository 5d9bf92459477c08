// The permission monitor on the hot path of every tool call: one shell line of five simple
// commands, all allowed by the session seed, judged end to end; and the seed compiled into the
// session's policy. Per-call latency is reported as p50/p99 counters (µs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/json.hpp>

#include "daemon/permissions/effective_policy.hpp"
#include "daemon/permissions/permission_monitor/monitor.hpp"
#include "daemon/permissions/session_seed.hpp"

namespace {

using namespace ow::daemon::permissions;

constexpr const char* kLine = "git status && ls -la src | head -5; cat README.md | wc -l";

const ow::config::MapEnvironment& env() {
  static const ow::config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/w/h"}});
  return e;
}

EffectivePermissionPolicy seeded_policy() {
  auto seed = session_seed_permission_config("/w/p", "/w/s");
  auto ledger = label_session_plan_sources(seed, "/w/s");
  return *compile_effective_permission_policy_with_sources(seed, ledger, env());
}

void add_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_PermissionMonitorResolveSeededShellLine(benchmark::State& state) {
  const auto policy = seeded_policy();
  boost::json::object object;
  object["command"] = kLine;
  const boost::json::value input(std::move(object));
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MonitorContext context{std::nullopt, {ow::core::PermissionMonitor::Standard{}}, policy.permission_evaluator, {}, {},
                           policy.filesystem_evaluator, std::nullopt, "/w/p", std::nullopt};
    auto resolution = PermissionMonitorRuntime::resolve(context, MonitorToolCall{"t1", "shell_exec", input, {}});
    benchmark::DoNotOptimize(resolution);
    if (micros.size() < micros.capacity())
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  add_percentiles(state, micros);
}
BENCHMARK(BM_PermissionMonitorResolveSeededShellLine);
// Fixed counts for heaptrack: the allocations of the 11000-iteration run less those of the
// 1000-iteration one, over 10000, are the allocations of one resolve.
BENCHMARK(BM_PermissionMonitorResolveSeededShellLine)->Iterations(1000);
BENCHMARK(BM_PermissionMonitorResolveSeededShellLine)->Iterations(11000);

void BM_PermissionSeedAndPolicyCompile(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(1 << 14);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto seed = session_seed_permission_config("/w/p", "/w/s");
    auto ledger = label_session_plan_sources(seed, "/w/s");
    auto policy = compile_effective_permission_policy_with_sources(seed, ledger, env());
    benchmark::DoNotOptimize(policy);
    if (micros.size() < micros.capacity())
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  add_percentiles(state, micros);
}
BENCHMARK(BM_PermissionSeedAndPolicyCompile);

}  // namespace

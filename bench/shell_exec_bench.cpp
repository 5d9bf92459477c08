// Shell execution against real bash: spawn to collected exit of `true` (script inline and from a
// file), pump throughput with and without a tee, the return after a time-out with a grandchild
// that escaped the group, shell_exec's own overhead with 20 and 500 variables, and 100 MB of
// output through shell_exec. Latencies are reported as p50/p99 counters over the iterations.
// peak_rss_mib is the process's peak: run one benchmark per process to read it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "rt/runtime.hpp"

namespace {

namespace sp = ow::daemon::shell_process;
namespace se = ow::daemon::shell_exec;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double shell_peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

sp::EnvMap env_with(std::size_t vars) {
  sp::EnvMap env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (std::size_t i = 0; env.size() < vars; ++i) env["BENCH_VAR_" + std::to_string(i)] = "value-" + std::to_string(i);
  return env;
}

void report_percentiles(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

sp::ScriptDispatch inline_script(std::string text) {
  sp::ScriptDispatch d;
  d.script = std::move(text);
  return d;
}

void BM_SpawnCollectTrue(benchmark::State& state) {
  const bool from_file = state.range(0) == 1;
  ow::base::TempDir tmp;
  const auto script = tmp / "true.sh";
  std::ofstream(script) << "true\n";
  const auto bash = sp::resolve_bash_path_from_process_env();
  ow::rt::Runtime runtime;
  std::vector<double> ms;
  for (auto _ : state) {
    sp::ScriptDispatch dispatch = inline_script("true");
    if (from_file) {
      dispatch.kind = sp::ScriptDispatch::Kind::tempfile;
      dispatch.path = script;
    }
    const auto start = Clock::now();
    auto result = runtime.block_on(sp::run_bash(std::move(dispatch), std::nullopt, 10s, env_with(20), "/", bash));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result || result->exit_code != 0) state.SkipWithError("bash failed");
  }
  report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_SpawnCollectTrue)->Arg(0)->Arg(1)->ArgNames({"file"})->Iterations(300)->UseRealTime();

void BM_PumpThroughput(benchmark::State& state) {
  const bool tee = state.range(0) == 1;
  ow::base::TempDir tmp;
  const auto bash = sp::resolve_bash_path_from_process_env();
  ow::rt::Runtime runtime;
  constexpr std::uint64_t kBytes = 256ull << 20;
  for (auto _ : state) {
    std::optional<sp::OutputTee> output_tee;
    if (tee) output_tee = sp::OutputTee{tmp / "o", tmp / "e", nullptr, nullptr, true, nullptr};
    auto result = runtime.block_on(sp::run_bash(inline_script("head -c 268435456 /dev/zero"), std::move(output_tee),
                                                60s, env_with(1), "/", bash));
    if (!result || result->stdout_total != kBytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_rss_mib"] = shell_peak_rss_mib();
}
BENCHMARK(BM_PumpThroughput)->Arg(0)->Arg(1)->ArgNames({"tee"})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TimeoutWithEscapedGrandchild(benchmark::State& state) {
  ow::base::TempDir tmp;
  const auto bash = sp::resolve_bash_path_from_process_env();
  const std::string pidfile = (tmp / "pid").string();
  ow::rt::Runtime runtime;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = runtime.block_on(sp::run_bash(
        inline_script("setsid bash -c 'echo $$ > " + pidfile + "; exec sleep 30' & exit 0"), std::nullopt, 200ms,
        env_with(1), "/", bash));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::ifstream in(pidfile);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    if (result) state.SkipWithError("expected a clean-up error");
  }
  report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_TimeoutWithEscapedGrandchild)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

se::ShellExecRequest request_for(const ow::base::TempDir& tmp, std::string command, std::size_t vars) {
  se::ShellExecRequest request;
  request.command = std::move(command);
  request.env.env_vars = env_with(vars);
  request.cwd = tmp.path();
  request.shell_behavior = sp::ShellBehavior::from_process_env();
  request.scripts_dir = tmp / "shell" / "scripts";
  request.call_id = "bench";
  request.output_dir = tmp / "shell";
  request.timeout = 60s;
  return request;
}

void BM_ShellExecTrue(benchmark::State& state) {
  ow::base::TempDir tmp;
  ow::rt::Runtime runtime;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto output = runtime.block_on(se::run_shell_exec_owned(request_for(tmp, "true", state.range(0)),
                                                            se::EnvCapturePolicy::Capture, nullptr));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (output.is_error || output.deltas.size() != 1) state.SkipWithError("shell_exec failed");
  }
  report_percentiles(state, std::move(ms));
}
BENCHMARK(BM_ShellExecTrue)->Arg(20)->Arg(500)->ArgNames({"vars"})->Iterations(200)->UseRealTime();

void BM_ShellExec100MB(benchmark::State& state) {
  ow::base::TempDir tmp;
  ow::rt::Runtime runtime;
  for (auto _ : state) {
    auto output = runtime.block_on(se::run_shell_exec_owned(request_for(tmp, "head -c 100000000 /dev/zero", 20),
                                                            se::EnvCapturePolicy::Capture, nullptr));
    if (output.is_error) state.SkipWithError("shell_exec failed");
  }
  state.counters["peak_rss_mib"] = shell_peak_rss_mib();
}
BENCHMARK(BM_ShellExec100MB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Whole-process start-up of `ostrawind daemon`: from the spawn with an inherited listener to the
// first 200 from an authenticated /health, fresh and resuming a 10 000-message session; the
// daemon's own total_startup_ms (p50, p95) and the SIGTERM-to-exit time; and the idle memory,
// threads and wake-ups of a started daemon that does nothing; and start-up with crash reporting
// on and off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "daemon_process.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "session_history/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ow::bench;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "daemon:\n  log_level: debug\n";

const ow::core::SessionId& sid() {
  static const ow::core::SessionId id = *ow::core::SessionId::parse("0k3a9z-amber");
  return id;
}

// The v1 session a resume starts from: `count` short user messages and its session.json.
void write_session(const DaemonTree& tree, std::size_t count) {
  const auto roots = ow::session_history::SessionStoreRoots::from_legacy_dir(tree.sessions());
  const fs::path dir = roots.create_v1_session(sid(), {1700000000, 0}).value();
  std::string log;
  for (std::size_t i = 0; i < count; ++i) {
    log += ow::daemon::session_resume::testing::v1_line_text(
        i, ow::session_history::testing::user_message("message " + std::to_string(i)));
    log += '\n';
  }
  write_text(dir / "log.jsonl", log);
  write_session_metadata(tree, sid());
}

std::optional<double> total_startup_ms(const fs::path& log) {
  const std::string text = read_text(log);
  const std::string key = "\"total_startup_ms\":";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size()));
}

void BM_DaemonStartToHealth(benchmark::State& state) {
  const bool resume = state.range(0) == 1;
  DaemonTree tree(kConfig);
  if (resume) write_session(tree, 10'000);
  std::vector<double> totals;
  std::vector<double> stops;
  int n = 0;
  for (auto _ : state) {
    if (!resume) {
      std::error_code ec;
      fs::remove_all(tree.path / "sessions-v1", ec);
      fs::remove_all(tree.path / "sessions-migration", ec);
    }
    const auto spawned = Clock::now();
    DaemonRun run = spawn_daemon(tree, sid(), resume, "run" + std::to_string(n++));
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - spawned).count());
    stops.push_back(stop(run));
    if (auto total = total_startup_ms(run.log)) totals.push_back(*total);
  }
  state.counters["total_startup_ms_p50"] = percentile(totals, 0.5);
  state.counters["total_startup_ms_p95"] = percentile(totals, 0.95);
  state.counters["sigterm_to_exit_ms_p50"] = percentile(stops, 0.5);
  state.counters["sigterm_to_exit_ms_p95"] = percentile(stops, 0.95);
}
BENCHMARK(BM_DaemonStartToHealth)->ArgName("resume")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The crash_reporting_init phase's own elapsed_ms from the daemon's debug log.
std::optional<double> crash_phase_ms(const fs::path& log) {
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"phase\":\"crash_reporting_init\"") == std::string::npos) continue;
    const std::string key = "\"elapsed_ms\":";
    const auto at = line.find(key);
    if (at != std::string::npos) return std::stod(line.substr(at + key.size()));
  }
  return std::nullopt;
}

// Start-up with crash reporting on (the telemetry state resolved, the client built) and off
// (OSTRAWIND_DISABLE_CRASH_REPORTING=1): the whole start to /health and the phase alone.
void BM_DaemonStartCrashReporting(benchmark::State& state) {
  const bool on = state.range(0) == 1;
  if (on) {
    ::unsetenv("OSTRAWIND_DISABLE_CRASH_REPORTING");
  } else {
    ::setenv("OSTRAWIND_DISABLE_CRASH_REPORTING", "1", 1);
  }
  DaemonTree tree(kConfig);
  std::vector<double> phases;
  int n = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(tree.path / "sessions-v1", ec);
    fs::remove_all(tree.path / "sessions-migration", ec);
    const auto spawned = Clock::now();
    DaemonRun run = spawn_daemon(tree, sid(), false, "crash" + std::to_string(n++));
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - spawned).count());
    (void)stop(run);
    if (auto ms = crash_phase_ms(run.log)) phases.push_back(*ms);
  }
  state.counters["crash_reporting_init_ms_p50"] = percentile(phases, 0.5);
  state.counters["crash_reporting_init_ms_p95"] = percentile(phases, 0.95);
  ::unsetenv("OSTRAWIND_DISABLE_CRASH_REPORTING");
}
BENCHMARK(BM_DaemonStartCrashReporting)->ArgName("crash_reporting")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DaemonIdleRss(benchmark::State& state) {
  DaemonTree tree(kConfig);
  for (auto _ : state) {
    DaemonRun run = spawn_daemon(tree, sid(), false, "idle");
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    std::this_thread::sleep_for(1s);   // idle: no session activity
    state.counters["VmRSS_KiB"] = proc_status(run.pid, "VmRSS");
    state.counters["VmHWM_KiB"] = proc_status(run.pid, "VmHWM");
    state.counters["threads"] = proc_status(run.pid, "Threads");
    (void)stop(run);
  }
}
BENCHMARK(BM_DaemonIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

// Ten seconds after start-up with no session activity: RSS and thread count, then the wake-ups
// (times scheduled in, from /proc/<pid>/task/*/schedstat) per second over the next ten seconds,
// in total and per thread name. With git:1 the project is a git repository, so the start-up
// source-control refresh opens libgit2; with git:0 it is not one and libgit2 stays closed.
void BM_DaemonIdleAfter10s(benchmark::State& state) {
  DaemonTree tree(kConfig);
  if (state.range(0) != 0 &&
      std::system(("git -C '" + (tree.path / "project").string() + "' init -q").c_str()) != 0) {
    state.SkipWithError("git init failed");
    return;
  }
  for (auto _ : state) {
    DaemonRun run = spawn_daemon(tree, sid(), false, "idle10");
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    std::this_thread::sleep_for(10s);
    state.counters["VmRSS_KiB"] = proc_status(run.pid, "VmRSS");
    state.counters["VmHWM_KiB"] = proc_status(run.pid, "VmHWM");
    state.counters["threads"] = proc_status(run.pid, "Threads");
    const auto before = thread_wakeups(run.pid);
    std::this_thread::sleep_for(10s);
    const auto after = thread_wakeups(run.pid);
    std::map<std::string, double> by_name;
    double total = 0, voluntary = 0;
    for (const auto& [tid, w] : after) {
      auto it = before.find(tid);
      if (it == before.end()) continue;
      const double per_s = static_cast<double>(w.timeslices - it->second.timeslices) / 10.0;
      by_name[w.name] += per_s;
      total += per_s;
      voluntary += static_cast<double>(w.voluntary - it->second.voluntary) / 10.0;
    }
    state.counters["wakeups_per_s"] = total;
    state.counters["voluntary_switches_per_s"] = voluntary;
    for (const auto& [name, per_s] : by_name) state.counters["wakeups_per_s:" + name] = per_s;
    (void)stop(run);
  }
}
BENCHMARK(BM_DaemonIdleAfter10s)->ArgName("git")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A detached spawn of the real daemon through daemonize_and_exec, as `ostrawind new --no-attach`
// does it: wall time from the call to the verified first 200, split at the moment record.json
// was written (its modification time) into fork-to-registry and registry-to-first-200.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/server.hpp"
#include "session_history/testing.hpp"
#include "providers/testing/scripted_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace dz = ow::daemon::daemonize;

constexpr std::string_view kSpawnConfig = ow::providers::testing::kScriptedProviderConfig;

double ms_between(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_DetachedSpawnToReady(benchmark::State& state) {
  ow::session_history::testing::TempDir dir;
  for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind"})
    fs::create_directories(dir / d);
  ow::session_history::testing::spit(dir / "project" / ".ostrawind" / "config.yaml", kSpawnConfig);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "xdg/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "xdg/cache").c_str(), 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // the daemons come back to us to be reaped
  const fs::path sessions = dir / "sessions";
  std::vector<double> to_registry, to_health, totals;

  for (auto _ : state) {
    auto id = ow::daemon::id_gen::generate_session_id_exclusive(sessions).value();
    ow::daemon::startup_status::write_starting(sessions, id).value();
    ow::daemon::session_store::SessionStorage storage(sessions);
    storage.create_new_session(id, ow::base::now_utc()).value();
    storage.release_ownership();
    const fs::path session_dir = storage.resolve_dir(id);
    ::chmod(session_dir.c_str(), 0700);
    ow::daemon::credential::DaemonCredential::generate().write_to_file(session_dir / "credential.json").value();

    dz::DaemonizeRequest request;
    request.sessions_dir = sessions;
    request.log_dir = dir / "logs";
    request.project_dir = dir / "project";
    request.session_id = id;
    request.exe_path = OW_BINARY;
    request.credential_file = session_dir / "credential.json";
    request.harness_type = "tui";
    request.project_config_dir = dir / "project" / ".ostrawind";
    request.global_config_dir = dir / "global";
    request.listener = ow::base::UniqueFd(ow::httpd::Listener::bind_loopback_ephemeral().value().release());

    const auto start = std::chrono::system_clock::now();
    auto spawned = dz::daemonize_and_exec(std::move(request));
    const auto ready = std::chrono::system_clock::now();
    if (!spawned) {
      state.SkipWithError(spawned.error().display().c_str());
      break;
    }
    struct stat st {};
    ::stat(ow::daemon::registry::path_for(sessions, id).c_str(), &st);
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    to_registry.push_back(ms_between(start, written));
    to_health.push_back(ms_between(written, ready));
    totals.push_back(ms_between(start, ready));
    state.SetIterationTime(std::chrono::duration<double>(ready - start).count());

    ::kill(static_cast<pid_t>(spawned->pid), SIGTERM);
    ::waitpid(static_cast<pid_t>(spawned->pid), nullptr, 0);
  }
  state.counters["spawn_to_ready_ms_p50"] = percentile(totals, 0.5);
  state.counters["spawn_to_ready_ms_p95"] = percentile(totals, 0.95);
  state.counters["fork_to_registry_ms_p50"] = percentile(to_registry, 0.5);
  state.counters["fork_to_registry_ms_p95"] = percentile(to_registry, 0.95);
  state.counters["registry_to_200_ms_p50"] = percentile(to_health, 0.5);
  state.counters["registry_to_200_ms_p95"] = percentile(to_health, 0.95);
}
BENCHMARK(BM_DetachedSpawnToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// Daemon start-up with 0 and with 200 project facet files: spawn to the first authenticated
// /health, and the facet phase's own elapsed_ms from the daemon's log (p50 of each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using FacetStartClock = std::chrono::steady_clock;
using namespace ow::bench;

const ow::core::SessionId& facet_bench_sid() {
  static const ow::core::SessionId id = *ow::core::SessionId::parse("0k3a9z-amber");
  return id;
}

// The elapsed_ms of the "facet_registry_load" phase event.
std::optional<double> facet_phase_ms(const fs::path& log) {
  const std::string text = read_text(log);
  const auto phase = text.find("\"phase\":\"facet_registry_load\"");
  if (phase == std::string::npos) return std::nullopt;
  const auto line_start = text.rfind('\n', phase) == std::string::npos ? 0 : text.rfind('\n', phase);
  const std::string key = "\"elapsed_ms\":";
  const auto at = text.find(key, line_start);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size()));
}

void BM_DaemonStartWithFacetFiles(benchmark::State& state) {
  DaemonTree tree(std::string(ow::providers::testing::kScriptedProviderConfig) + "daemon:\n  log_level: debug\n");
  const fs::path dir = tree.path / "project" / ".ostrawind" / "facets";
  for (int i = 0; i < state.range(0); ++i) {
    const std::string name = "facet-" + std::to_string(i);
    write_text(dir / (name + ".md"), "---\nname: " + name + "\nostrawind:\n  tools: [tag!ALL]\n  tools_deny: [file_write]\n"
                                         "  undeferred_tools: [grep]\n---\nYou are in facet " + std::to_string(i) + ".\n");
  }
  std::vector<double> phases;
  int n = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(tree.path / "sessions-v1", ec);
    fs::remove_all(tree.path / "sessions-migration", ec);
    const auto spawned = FacetStartClock::now();
    DaemonRun run = spawn_daemon(tree, facet_bench_sid(), false, "facets" + std::to_string(n++));
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(FacetStartClock::now() - spawned).count());
    (void)stop(run);
    if (auto ms = facet_phase_ms(run.log)) phases.push_back(*ms);
  }
  state.counters["facet_phase_ms_p50"] = percentile(phases, 0.5);
}
BENCHMARK(BM_DaemonStartWithFacetFiles)->ArgName("files")->Arg(0)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

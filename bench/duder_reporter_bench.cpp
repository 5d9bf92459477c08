// The duder reporter's cost on the render loop (observing a state that did not change, every
// loop iteration) and one sequence reservation on a warm store (lock, two reads, two atomic
// writes). Run: build/bench/ow_duder_reporter_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "cli/tui/duder/reporter.hpp"
#include "cli/tui/state/app_state.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow::cli::tui;

ow::rt::Task<duder::DuderReporterHandle> start_reporter(std::string root) {
  co_return duder::DuderReporterHandle::start(DuderEnv{"/bin/true", "bench"}, std::filesystem::path(root));
}

void BM_ObserveUnchangedState(benchmark::State& bench) {
  ow::rt::Runtime runtime;
  std::string tmpl = (std::filesystem::temp_directory_path() / "duder-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  const duder::DuderReporterHandle reporter = runtime.block_on(start_reporter(root));
  AppState state;
  state.active_model = "claude-sonnet-4";
  state.active_facet = "code";
  reporter.observe(state);
  for (auto _ : bench) reporter.observe(state);
  runtime.block_on(reporter.shutdown());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ObserveUnchangedState);

void BM_ReserveOnAWarmStore(benchmark::State& bench) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "duder-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  duder::FileSequenceStore store(root, "bench");
  (void)store.reserve(0);
  for (auto _ : bench) benchmark::DoNotOptimize(store.reserve(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReserveOnAWarmStore)->Unit(benchmark::kMicrosecond);

}  // namespace

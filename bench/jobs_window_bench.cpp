// The jobs window over 10,000 jobs, with and without snapshots, and the registry's snapshot pass
// alone, which is the time the jobs lock is held (the window works over that one capture).
#include <benchmark/benchmark.h>

#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/jobs_window.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;

struct Filled {
  base::TempDir tmp;
  std::pair<rt::mpsc::Sender<core::DaemonEvent>, rt::mpsc::Receiver<core::DaemonEvent>> ch =
      rt::mpsc::channel<core::DaemonEvent>(64);
  std::shared_ptr<daemon::jobs::JobRegistry> registry = daemon::jobs::JobRegistry::new_with_max_concurrent_subagents(
      {ch.first, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt, std::nullopt});
  Filled() {
    for (int i = 0; i < 10'000; ++i) {
      daemon::jobs::JobEntry e;
      e.kind = core::KnownJobKind::Shell;
      e.status = i % 10 == 0 ? core::JobStatus{core::JobStatus::Running{}} : core::JobStatus{core::JobStatus::Completed{0, {}}};
      e.tool_name = "shell";
      if (i % 4 != 0) e.parent = "job_" + std::to_string(i - i % 4);   // four-job families
      e.created_at = base::Timestamp{1'700'000'000 + i, 0};
      e.updated_at = e.created_at;
      registry->insert_entry_for_testing("job_" + std::to_string(i), std::move(e));
    }
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_JobsWindow(benchmark::State& state) {
  core::JobsWindowRequestV1 request;
  request.include_snapshots = state.range(0) != 0;
  request.anchor = "job_5001";
  for (auto _ : state) benchmark::DoNotOptimize(daemon::jobs::jobs_window(*filled().registry, request));
}
BENCHMARK(BM_JobsWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("p50", [](const std::vector<double>& v) {
  std::vector<double> s = v; std::sort(s.begin(), s.end()); return s[s.size() / 2];
})->ComputeStatistics("p99", [](const std::vector<double>& v) {
  std::vector<double> s = v; std::sort(s.begin(), s.end()); return s[(s.size() * 99) / 100];
})->Repetitions(50)->ReportAggregatesOnly(true);

// What the jobs lock covers.
void BM_JobsSnapshotPass(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(filled().registry->snapshots());
}
BENCHMARK(BM_JobsSnapshotPass)->Unit(benchmark::kMillisecond);

}  // namespace

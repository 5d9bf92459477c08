// One write_plan through the real plan writer (list the directory, sweep, pick the next number,
// write, sync, link, sync the directory, set the epoch) with 10 and with 1,000 plan files already
// in the directory, on the local disk under $TMPDIR. Each write's new file is removed outside the
// timed part, so the directory keeps its size; the removed active plan still reserves its number.
// The fsyncs of each write are counted through the file-system seam ("fsyncs_per_write"). The
// second argument 0 counts the syncs without making them, which leaves what the listing and the
// writes cost beside the disk's sync latency.
// Its own binary (the file's name keeps it out of ow_bench), so that a tree builds only the facet
// modules for it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/fs_seam.hpp"
#include "daemon/facet_registry/plan_writer.hpp"
#include "rt/runtime.hpp"

namespace {
namespace fs = std::filesystem;
using namespace ow::daemon::facet_registry;
using ow::core::PlanEpoch;

// Counts the syncs the writer asks for; everything else goes to the real calls.
class CountingFileSystem final : public ow::base::FileSystem {
 public:
  explicit CountingFileSystem(bool sync) : sync_(sync) {}
  int fsync(int fd) override {
    fsyncs.fetch_add(1, std::memory_order_relaxed);
    return sync_ ? ow::base::FileSystem::fsync(fd) : 0;
  }
  std::atomic<long> fsyncs{0};

 private:
  bool sync_;
};

// A plan of ordinary size: some forty lines, about 2 KiB.
std::string plan_text() {
  std::string out = "# Plan\n\n## Steps\n";
  for (int i = 1; i <= 40; ++i) out += std::to_string(i) + ". Change the module and test its edge case.\n";
  return out;
}

fs::path fresh_dir(int existing) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ow-plan-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  for (int n = 1; n <= existing; ++n) std::ofstream(dir / plan_file_name(static_cast<std::uint32_t>(n))) << plan_text();
  return dir;
}

void BM_WritePlan(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  const fs::path dir = fresh_dir(existing);
  auto epoch = std::make_shared<ow::rt::Locked<PlanEpoch>>();
  epoch->set(PlanEpoch{PlanEpoch::Phase::draft, (dir / plan_file_name(static_cast<std::uint32_t>(existing))).string(), {}});
  ow::rt::Mutex<std::monostate> lock;
  ow::rt::TestRuntime runtime;
  auto writer = std::make_shared<PlanWriterImpl>(PlanWriterParts{{}, {}, dir, epoch, nullptr, lock});
  const std::string plan = plan_text();

  CountingFileSystem counting(state.range(1) != 0);
  ow::base::ScopedFileSystem scoped(counting);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto written = runtime.block_on(writer->write_plan_entry(plan));
    const auto stop = std::chrono::steady_clock::now();
    if (!written) {
      state.SkipWithError(written.error().display().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    fs::remove(*written);
  }
  state.counters["fsyncs_per_write"] =
      benchmark::Counter(static_cast<double>(counting.fsyncs.load()), benchmark::Counter::kAvgIterations);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_WritePlan)->ArgNames({"files", "sync"})->ArgsProduct({{10, 1000}, {1, 0}})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

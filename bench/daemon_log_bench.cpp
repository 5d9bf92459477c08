// The daemon's log pipeline: a burst of one million lines into a private file through the
// lossy queue (lines per second reaching the disk, lines dropped), and the cost of the one
// write that rotates a 512 MiB log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "base/log/log.hpp"
#include "base/log/rotating_file.hpp"
#include "base/test_temp_dir.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;

void BM_LoggerBurstToDisk(benchmark::State& state) {
  constexpr int kLines = 1'000'000;
  for (auto _ : state) {
    base::TempDir dir;
    const fs::path path = dir / "daemon.log";
    auto fd = base::log::open_private_file(path).value();
    auto sink = std::make_unique<base::log::RotatingLogFile>(path, std::move(fd), 0, 536'870'912, 2);
    auto bytes = sink->bytes_written();
    auto guard = base::log::install(std::move(sink), base::log::Filter(base::log::Level::info)).value();
    auto dropped = guard.dropped_lines();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i)
      OW_LOG_INFO("ostrawind_daemon::dispatch_metrics", "dispatch metrics tick", {"seq", i}, {"session_id", "0k3a9z-amber"},
                  {"queued", i % 97});
    const auto emitted = std::chrono::steady_clock::now();
    const auto lost = dropped->load();
    guard = base::log::LogGuard();  // drains and stops the writer
    const auto drained = std::chrono::steady_clock::now();
    const double total = std::chrono::duration<double>(drained - start).count();
    state.SetIterationTime(total);
    state.counters["emit_seconds"] = std::chrono::duration<double>(emitted - start).count();
    state.counters["lines_to_disk_per_s"] = static_cast<double>(kLines - lost) / total;
    state.counters["dropped"] = static_cast<double>(lost);
    state.counters["bytes_written"] = static_cast<double>(bytes->load());
  }
}
BENCHMARK(BM_LoggerBurstToDisk)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Only the crossing write is timed: filling the file and removing it are not.
void BM_RotationAt512MiB(benchmark::State& state) {
  constexpr std::uint64_t kMax = 536'870'912;
  const std::string line(4096, 'x');
  for (auto _ : state) {
    base::TempDir dir;
    const fs::path path = dir / "daemon.log";
    base::log::RotatingLogFile log(path, base::log::open_private_file(path).value(), 0, kMax, 2);
    while (log.size() + line.size() < kMax) log.write(line);
    const auto start = std::chrono::steady_clock::now();
    log.write(line);  // crosses the threshold: renames and reopens
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (log.state() != base::log::RotatingLogFile::State::Normal || log.size() != 0) state.SkipWithError("no rotation");
  }
}
BENCHMARK(BM_RotationAt512MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

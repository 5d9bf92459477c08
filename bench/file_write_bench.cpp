// file_write's body (probes, clobber guard, atomic replacement with fsync of the file and of
// its directory) replacing a file of 1 KiB, 1 MiB and 64 MiB, beside `dd conv=fsync` writing
// the same number of bytes to the same disk. dd's time is its own report (its start-up is not
// counted). p50_ms is the median of the iterations.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/tools/file_write.hpp"

namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;
namespace allowed = ow::daemon::allowed_paths;

std::shared_ptr<ow::core::FileAccess> write_access_for(const fs::path& root) {
  return std::make_shared<allowed::SessionFileAccess>(root, root, allowed::NoCallGrants{},
                                                      allowed::make_shared_allowed_paths(root),
                                                      std::make_shared<allowed::CwdExternalCache>());
}

void report(benchmark::State& state, std::vector<double> seconds, std::int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  if (seconds.empty()) return;
  std::ranges::sort(seconds);
  state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

void BM_FileWriteTool(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  ow::base::TempDir dir;
  const fs::path root = dir.path();
  const std::string content(size, 'w');
  std::ofstream(root / "target.bin", std::ios::binary) << content;
  auto access = write_access_for(root);
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = tools::write_file_blocking(tools::FileWriteRequest{root, "target.bin", content, access, nullptr});
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (out.is_error) state.SkipWithError("file_write failed");
    benchmark::DoNotOptimize(out);
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(size));
}

// dd's own elapsed seconds from its closing line ("... copied, 0.0123 s, ...").
double run_dd(const fs::path& target, std::size_t size) {
  const std::size_t block = std::min<std::size_t>(size, 1 << 20);
  const std::string command = fmt::format("LC_ALL=C dd if=/dev/zero of='{}' bs={} count={} conv=fsync 2>&1",
                                          target.string(), block, size / block);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) return -1;
  const auto at = output.find(" copied, ");
  if (at == std::string::npos) return -1;
  return std::strtod(output.c_str() + at + 9, nullptr);
}

void BM_DdConvFsync(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  ow::base::TempDir dir;
  std::vector<double> seconds;
  for (auto _ : state) {
    const double elapsed = run_dd(dir.path() / "dd.bin", size);
    if (elapsed < 0) {
      state.SkipWithError("dd failed");
      break;
    }
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(size));
}

// The two side by side, alternating in each iteration so that both see the same disk load:
// the medians and their ratio (the goal is at most 1.5).
void BM_FileWriteBesideDd(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  ow::base::TempDir dir;
  const fs::path root = dir.path();
  const std::string content(size, 'w');
  std::ofstream(root / "target.bin", std::ios::binary) << content;
  auto access = write_access_for(root);
  std::vector<double> tool, dd;
  for (auto _ : state) {
    // The tool is handed its content by move: the copy for this iteration is not the tool's.
    tools::FileWriteRequest request{root, "target.bin", content, access, nullptr};
    const auto start = std::chrono::steady_clock::now();
    auto out = tools::write_file_blocking(std::move(request));
    tool.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (out.is_error) state.SkipWithError("file_write failed");
    const double elapsed = run_dd(root / "dd.bin", size);
    if (elapsed < 0) {
      state.SkipWithError("dd failed");
      break;
    }
    dd.push_back(elapsed);
    state.SetIterationTime(tool.back());
  }
  std::ranges::sort(tool);
  std::ranges::sort(dd);
  if (tool.empty() || dd.empty()) return;
  state.counters["file_write_p50_ms"] = tool[tool.size() / 2] * 1000.0;
  state.counters["dd_p50_ms"] = dd[dd.size() / 2] * 1000.0;
  state.counters["ratio"] = tool[tool.size() / 2] / dd[dd.size() / 2];
}

BENCHMARK(BM_FileWriteBesideDd)->Arg(1 << 10)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriteBesideDd)->Arg(1 << 20)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriteBesideDd)->Arg(64 << 20)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FileWriteTool)->Arg(1 << 10)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriteTool)->Arg(1 << 20)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileWriteTool)->Arg(64 << 20)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdConvFsync)->Arg(1 << 10)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdConvFsync)->Arg(1 << 20)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdConvFsync)->Arg(64 << 20)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

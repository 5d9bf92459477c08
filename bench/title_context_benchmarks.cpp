// Title inference's context extraction over the generated session of 5,000 records (user
// turns, assistant tool uses with text, 2 KiB tool results, reminders), loaded once; one
// extraction per session episode, so the figure is reported without a target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "bench/generated_session.hpp"
#include "daemon/history/load.hpp"
#include "daemon/title_inference/title_inference.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<ow::core::Message> generated_history() {
  const fs::path root = fs::temp_directory_path() / ("ow_title_context_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);
  ow::bench::write_generated_log(root, 5000);
  auto messages = ow::daemon::history::load_history(
      ow::session_history::SessionStoreRoots::from_legacy_dir(root).v1_session(ow::bench::kId));
  fs::remove_all(root);
  if (!messages || messages->size() != 5000) throw std::runtime_error("load the generated session");
  return std::move(*messages);
}

void BM_ExtractTitleContext(benchmark::State& state) {
  static const std::vector<ow::core::Message> history = generated_history();
  const ow::rt::UtcTime now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto context = ow::daemon::title_inference::extract_title_context(history, now);
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_ExtractTitleContext)->Unit(benchmark::kMicrosecond);

}  // namespace

// file_edit_hashline's body (read, UTF-8 check, hash, validate and apply one anchored replace,
// atomic write with fsync, anchored report) on a 1 MB file of 20 000 lines and a 100 MB file
// of 2 000 000 lines generated in a temporary directory; beside it the hashing of the same
// text alone, the batch application alone and the report alone. p50_ms is the median.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/tools/file_edit_hashline.hpp"
#include "hashline/batch.hpp"
#include "hashline/report.hpp"

namespace hashline_edit_bench {
namespace {

namespace fs = std::filesystem;
namespace tools = ow::daemon::tools;
namespace allowed = ow::daemon::allowed_paths;
namespace hashline = ow::hashline;

constexpr std::size_t kLineBytes = 50;  // 49 characters and a newline

std::string make_text(std::size_t lines) {
  std::string text;
  text.reserve(lines * kLineBytes);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = fmt::format("line {} of the generated file ", i);
    line.resize(kLineBytes - 1, 'x');
    text += line;
    text += '\n';
  }
  return text;
}

void report(benchmark::State& state, std::vector<double> seconds, std::int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  if (seconds.empty()) return;
  std::ranges::sort(seconds);
  state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

// One replace of the middle line per iteration, alternating between two contents so that every
// edit changes the file and its anchor is known without re-reading.
void BM_HashlineEditTool(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  ow::base::TempDir dir;
  const fs::path root = dir.path();
  const std::string text = make_text(lines);
  std::ofstream(root / "big.txt", std::ios::binary) << text;
  auto access = std::make_shared<allowed::SessionFileAccess>(root, root, allowed::NoCallGrants{},
                                                             allowed::make_shared_allowed_paths(root),
                                                             std::make_shared<allowed::CwdExternalCache>());
  const std::size_t middle = lines / 2 + 1;  // 1-based
  const auto hashed = hashline::compute_line_hashes(text);
  const std::string original(hashed[middle - 1].text);
  const std::string changed = "an edited line";
  const std::string anchors[2] = {hashline::format_anchor(middle, hashline::line_anchor_hash(original, middle)),
                                  hashline::format_anchor(middle, hashline::line_anchor_hash(changed, middle))};
  const std::string payloads[2] = {changed, original};
  std::vector<double> seconds;
  std::size_t turn = 0;
  for (auto _ : state) {
    tools::HashlineEditRequest request;
    request.input.path = "big.txt";
    request.input.edits = {hashline::BatchEdit{hashline::OpKind::replace, std::nullopt, anchors[turn % 2],
                                               std::nullopt, std::vector<std::string>{payloads[turn % 2]}}};
    request.project_root = root;
    request.file_access = access;
    const auto start = std::chrono::steady_clock::now();
    auto out = tools::edit_hashline_blocking(request);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (out.is_error) state.SkipWithError("file_edit_hashline failed");
    benchmark::DoNotOptimize(out);
    ++turn;
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(text.size()));
}

void BM_HashlineHash(benchmark::State& state) {
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)));
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hashed = hashline::compute_line_hashes(text);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(hashed);
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(text.size()));
}

// A generated text, its hashes and a batch replacing its middle line.
struct MiddleEdit {
  std::string text;
  std::vector<hashline::HashedLine> hashed;
  std::vector<hashline::BatchEdit> edits;

  explicit MiddleEdit(std::size_t lines) : text(make_text(lines)), hashed(hashline::compute_line_hashes(text)) {
    const std::size_t middle = lines / 2 + 1;
    edits = {{hashline::OpKind::replace, std::nullopt, hashline::format_anchor(middle, hashed[middle - 1].hash_text()),
              std::nullopt, std::vector<std::string>{"an edited line"}}};
  }
};

void BM_HashlineApply(benchmark::State& state) {
  const MiddleEdit fixture(static_cast<std::size_t>(state.range(0)));
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto applied = hashline::validate_and_apply(fixture.text, fixture.hashed, fixture.edits);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!applied) state.SkipWithError("batch failed");
    benchmark::DoNotOptimize(applied);
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(fixture.text.size()));
}

void BM_HashlineReport(benchmark::State& state) {
  const MiddleEdit fixture(static_cast<std::size_t>(state.range(0)));
  const std::string updated = *hashline::validate_and_apply(fixture.text, fixture.hashed, fixture.edits);
  const auto new_lines = hashline::split_lines(updated);
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto text_report = hashline::render_edit_report("big.txt", fixture.hashed, new_lines);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(text_report);
  }
  report(state, std::move(seconds), static_cast<std::int64_t>(fixture.text.size()));
}

// 20 000 lines is 1 MB, 2 000 000 lines 100 MB.
BENCHMARK(BM_HashlineEditTool)->Arg(20000)->Arg(2000000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HashlineHash)->Arg(20000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashlineApply)->Arg(20000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashlineReport)->Arg(20000)->Arg(2000000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace hashline_edit_bench

// The token estimator: encoding throughput per encoding on prose, source code and minified
// JSON; one 1 MiB piece without a break; a memo hit on a 10 KB text; and the first estimate in
// a fresh process (this program runs itself with --first-estimate and reads the time of that
// one call). Its own main, so it is not part of ow_bench: a Release tree of a few modules builds
// it (docs/HACKING.md, "Benchmarks").
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "compaction_core/token_estimate.hpp"
#include "compaction_core/token_estimator.hpp"

extern char** environ;

namespace {

namespace cc = ow::compaction_core;
namespace fs = std::filesystem;

constexpr std::size_t kCorpusBytes = 1 << 20;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// At least kCorpusBytes of the checkout's files under `dir` with `extension`, in path order.
std::string checkout_text(std::string_view dir, std::string_view extension) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(OW_SOURCE_DIR) / dir))
    if (e.is_regular_file() && e.path().extension() == extension) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::string text;
  while (text.size() < kCorpusBytes && !paths.empty())
    for (const auto& p : paths) {
      text += slurp(p);
      if (text.size() >= kCorpusBytes) break;
    }
  return text;
}

const std::string& prose() {
  static const std::string text = checkout_text("docs", ".md");
  return text;
}
const std::string& source() {
  static const std::string text = checkout_text("src/daemon/agent_loop", ".cpp");
  return text;
}
// Records as an API returns them, without white space.
const std::string& minified_json() {
  static const std::string text = [] {
    std::mt19937_64 random(7);
    std::string out = "[";
    for (int i = 0; out.size() < kCorpusBytes; ++i) {
      out += "{\"id\":" + std::to_string(random() % 1000000) + ",\"name\":\"item-" + std::to_string(i) +
             "\",\"active\":" + (random() % 2 ? "true" : "false") + ",\"score\":" + std::to_string(random() % 1000) +
             "." + std::to_string(random() % 100) + ",\"tags\":[\"alpha\",\"beta-" + std::to_string(random() % 50) +
             "\"],\"path\":\"/srv/data/" + std::to_string(random() % 9000) + "/index.json\"},";
    }
    out.back() = ']';
    return out;
  }();
  return text;
}
// One piece in both encodings: lowercase letters without a break.
std::string letters(std::size_t size) {
  std::mt19937_64 random(11);
  std::string out(size, 'a');
  for (char& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}
const std::string& single_piece() {
  static const std::string text = letters(kCorpusBytes);
  return text;
}
// An eighth of it: the merge's cost per byte should barely change.
const std::string& single_piece_eighth() {
  static const std::string text = letters(kCorpusBytes / 8);
  return text;
}

void count(benchmark::State& state, std::string_view encoding, const std::string& (*text)()) {
  const cc::TokenEncoder* encoder = cc::process_encoder(encoding);
  const std::string& input = text();
  std::uint64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = encoder->count_tokens(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

BENCHMARK_CAPTURE(count, cl100k_prose, "cl100k_base", prose)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, cl100k_source, "cl100k_base", source)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, cl100k_minified_json, "cl100k_base", minified_json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, o200k_prose, "o200k_base", prose)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, o200k_source, "o200k_base", source)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, o200k_minified_json, "o200k_base", minified_json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, cl100k_single_piece_1MiB, "cl100k_base", single_piece)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, o200k_single_piece_1MiB, "o200k_base", single_piece)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, cl100k_single_piece_128KiB, "cl100k_base", single_piece_eighth)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(count, o200k_single_piece_128KiB, "o200k_base", single_piece_eighth)->Unit(benchmark::kMillisecond);

void BM_MemoHit10KB(benchmark::State& state) {
  const std::string text = prose().substr(0, 10 * 1024);
  cc::estimate_tokens(text, ow::config::ModelVariant::claude);
  for (auto _ : state) benchmark::DoNotOptimize(cc::estimate_tokens(text, ow::config::ModelVariant::claude));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MemoHit10KB);

// The time of the first estimate of a process, as the child measured it, in microseconds.
double first_estimate_in_child(const char* variant) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--first-estimate"), const_cast<char*>(variant),
                  nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string reply;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return reply.empty() ? -1 : std::stod(reply);
}

void first_estimate(benchmark::State& state, const char* variant) {
  for (auto _ : state) {
    const double us = first_estimate_in_child(variant);
    if (us < 0) {
      state.SkipWithError("the child did not report");
      break;
    }
    state.SetIterationTime(us / 1e6);
  }
}
BENCHMARK_CAPTURE(first_estimate, cl100k, "other")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK_CAPTURE(first_estimate, o200k, "openai")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-estimate") {
    const auto variant = ow::config::model_variant_from_string(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cc::estimate_tokens("You are a coding agent working in a terminal.", variant));
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", took.count());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

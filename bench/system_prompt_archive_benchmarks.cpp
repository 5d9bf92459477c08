// What the system prompt archive costs a provider attempt whose prompt has not changed since the
// agent's last attempt, the case of almost every attempt of a session: with the switch on, the
// attempt hashes the prompt and awaits `record` (the registry's look-up and the archive's map
// look-up, on the attempt's thread); with the switch off it only hashes the prompt, which its
// log line carries either way. Beside them, an attempt whose prompt changed (the hop to the
// blocking pool and a file written) and `write` alone with an unchanged prompt. A composed
// system prompt of 40 KiB, about what the main session sends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "core/ids/session_id.hpp"
#include "daemon/system_prompt_archive/system_prompt_archive.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;
using daemon::system_prompt_archive::prompt_xxh64;
using daemon::system_prompt_archive::SystemPromptArchive;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-archive");

std::string composed_prompt() {
  std::string out;
  for (int i = 0; out.size() < 40 * 1024; ++i)
    out += "Rule " + std::to_string(i) + ": read the code before changing it, and keep the change small.\n";
  return out;
}

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "ow_archive_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    root = tmpl;
    fs::create_directories(sessions() / kId.as_str());
  }
  ~Scratch() { fs::remove_all(root); }
  fs::path sessions() const { return root / "sessions"; }
  fs::path root;
};

double us_per_iteration(std::chrono::steady_clock::time_point began, benchmark::IterationCount n) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
  return n == 0 ? 0.0 : static_cast<double>(ns) / 1000.0 / static_cast<double>(n);
}

// `n` attempts' worth of archiving, inside the runtime as an attempt runs it.
rt::Task<void> attempts(fs::path sessions, std::string prompt, int n) {
  for (int i = 0; i < n; ++i) {
    const std::uint64_t hash = prompt_xxh64(prompt);
    co_await SystemPromptArchive::record(sessions, kId, std::nullopt, hash, prompt);
  }
}

constexpr int kAttemptsPerIteration = 1000;

void BM_SystemPromptArchiveOnUnchangedPrompt(benchmark::State& state) {
  Scratch scratch;
  const std::string prompt = composed_prompt();
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  // The first attempt writes the file; every later one finds the same hash.
  runtime.block_on(attempts(scratch.sessions(), prompt, 1));
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) runtime.block_on(attempts(scratch.sessions(), prompt, kAttemptsPerIteration));
  state.counters["us_per_attempt"] = us_per_iteration(began, state.iterations() * kAttemptsPerIteration);
}

// The attempt whose prompt changed every time: the hop to the blocking pool and a file written.
void BM_SystemPromptArchiveOnChangedPrompt(benchmark::State& state) {
  Scratch scratch;
  std::string prompt = composed_prompt();
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  std::uint64_t n = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    prompt.replace(0, 20, std::to_string(1'000'000'000'000'000'000ull + n++));
    runtime.block_on(attempts(scratch.sessions(), prompt, 1));
  }
  state.counters["us_per_attempt"] = us_per_iteration(began, state.iterations());
}

void BM_SystemPromptArchiveOff(benchmark::State& state) {
  const std::string prompt = composed_prompt();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(prompt_xxh64(prompt));
  state.counters["us_per_attempt"] = us_per_iteration(began, state.iterations());
}

void BM_SystemPromptArchiveWriteUnchanged(benchmark::State& state) {
  Scratch scratch;
  const std::string prompt = composed_prompt();
  const std::uint64_t hash = prompt_xxh64(prompt);
  auto archive = SystemPromptArchive::for_session(scratch.sessions() / kId.as_str(), true);
  archive->write(std::nullopt, hash, prompt);
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) archive->write(std::nullopt, hash, prompt);
  state.counters["us_per_attempt"] = us_per_iteration(began, state.iterations());
}

}  // namespace

BENCHMARK(BM_SystemPromptArchiveOnUnchangedPrompt)->UseRealTime();
BENCHMARK(BM_SystemPromptArchiveOnChangedPrompt)->UseRealTime();
BENCHMARK(BM_SystemPromptArchiveOff);
BENCHMARK(BM_SystemPromptArchiveWriteUnchanged);

// The job registry's figures: how long a promoted job takes from registration to its
// job_completed event (p50 and p99 over many jobs), the resident memory each retained 1 MiB
// job output costs (terminal entries keep their whole output), and reading the tail of a 1 GiB
// output file by seeking to it against reading the whole file (time and peak RSS, each
// measured in a child process of its own).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "base/utf8.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
using Clock = std::chrono::steady_clock;

long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string_view(key).size()));
  }
  return 0;
}

struct Registry {
  base::TempDir root;
  std::pair<daemon::jobs::EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events =
      rt::mpsc::channel<core::DaemonEvent>(4096);
  std::shared_ptr<daemon::jobs::JobRegistry> registry = daemon::jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, root.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt,
       std::size_t{1} << 20});
};

rt::Task<core::BackgroundJobOutput> ends_with(std::string text) {
  co_return core::BackgroundJobOutput{core::ToolOutput::success(std::move(text)), std::nullopt};
}

rt::Task<std::vector<double>> promotion_latencies(Registry* r, int jobs) {
  std::vector<double> micros;
  for (int i = 0; i < jobs; ++i) {
    core::BackgroundJobRequest request;
    request.tool_name = "shell_exec";
    request.task = ends_with("done\n");
    const auto start = Clock::now();
    auto handle = r->registry->register_background_job_request(std::move(request));
    if (!handle) co_return micros;
    for (;;) {
      auto event = co_await r->events.second.recv();
      if (!event) co_return micros;
      if (event->get_if<core::DaemonEvent::JobCompleted>()) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // The notification follows the event: let it land before the next job.
    while (auto next = co_await r->events.second.recv()) {
      if (next->get_if<core::DaemonEvent::NotificationQueued>()) break;
    }
  }
  co_return micros;
}

void BM_PromotionToJobCompleted(benchmark::State& state) {
  std::vector<double> all;
  for (auto _ : state) {
    Registry r;
    rt::Runtime runtime;
    std::vector<double> got = runtime.block_on(promotion_latencies(&r, 200));
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["jobs"] = static_cast<double>(all.size());
}
BENCHMARK(BM_PromotionToJobCompleted)->Iterations(5)->Unit(benchmark::kMillisecond);

rt::Task<void> retain_outputs(Registry* r, int jobs, std::size_t bytes) {
  for (int i = 0; i < jobs; ++i) {
    core::BackgroundJobRequest request;
    request.task = ends_with(std::string(bytes, static_cast<char>('a' + i % 26)));
    if (!r->registry->register_background_job_request(std::move(request))) co_return;
  }
  int notified = 0;
  while (notified < jobs) {
    auto event = co_await r->events.second.recv();
    if (!event) co_return;
    if (event->get_if<core::DaemonEvent::NotificationQueued>()) ++notified;
  }
}

void BM_RetainedOutputResidentMemory(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  constexpr std::size_t kMiB = 1 << 20;
  double per_job_kib = 0;
  for (auto _ : state) {
    Registry r;
    rt::Runtime runtime;
    const long before = status_kb("VmRSS:");
    runtime.block_on(retain_outputs(&r, jobs, kMiB));
    const long after = status_kb("VmRSS:");
    per_job_kib = static_cast<double>(after - before) / jobs;
    benchmark::DoNotOptimize(r.registry->snapshots());
  }
  state.counters["rss_kib_per_job"] = per_job_kib;
}
BENCHMARK(BM_RetainedOutputResidentMemory)->Arg(64)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tail as reading the whole file gave it.
std::string tail_of_whole_file(const std::filesystem::path& path, std::uint64_t max) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return base::utf8_lossy(std::string_view(all).substr(all.size() > max ? all.size() - max : 0));
}

const std::filesystem::path& gib_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path p = std::filesystem::temp_directory_path() / ("ow-tail-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::atexit([] { std::filesystem::remove(std::filesystem::temp_directory_path() / ("ow-tail-bench-" + std::to_string(::getpid()))); });
    return p;
  }();
  return path;
}

// Peak RSS of a child that reads the tail once, in KiB above the child's own start.
double child_peak_kib(bool whole) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = status_kb("VmHWM:");
    const std::string tail = whole ? tail_of_whole_file(gib_file(), 8192)
                                   : daemon::jobs::read_output_tail(gib_file(), 8192).value_or("");
    const long peak = status_kb("VmHWM:") - start + static_cast<long>(tail.size() / 1024 / 1024);
    (void)::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = -1;
  (void)::read(fds[0], &peak, sizeof peak);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(peak);
}

void BM_ReadOutputTail1GiB(benchmark::State& state) {
  const bool whole = state.range(0) == 1;
  const auto& path = gib_file();
  for (auto _ : state) {
    std::string tail = whole ? tail_of_whole_file(path, 8192) : daemon::jobs::read_output_tail(path, 8192).value_or("");
    benchmark::DoNotOptimize(tail);
  }
  state.SetLabel(whole ? "whole file (before)" : "seek to the tail (after)");
  state.counters["peak_rss_kib"] = child_peak_kib(whole);
}
BENCHMARK(BM_ReadOutputTail1GiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

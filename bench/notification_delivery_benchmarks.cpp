// What delivering one notification costs as the session's queue grows: `enqueue_drain_and_emit`
// (the queue, its side file rewritten whole, the `notification_queued` event and the drain
// request) with 1, 1,000 and 10,000 notifications queued after it. The main session's queue has
// no cap, so a session whose notifications are never drained (auto-drain off, no prompt) pays
// the largest of these per notification. Each one is a job completion with a 256-byte output
// tail, as the job registry writes them; the side file is on the temporary directory's disk.
// Reported: the mean (the benchmark's time), p50 and p99 in microseconds, and the file's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "percentile.hpp"
#include "daemon/notifications/delivery.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
namespace sr = daemon::session_resume;
using Clock = std::chrono::steady_clock;

sr::QueuedNotification completion(int n) {
  sr::QueuedNotification q;
  q.notification.id = core::NotificationId::new_v7();
  q.notification.source = "shell_exec:sleep-1-" + std::to_string(n);
  q.notification.summary = "job " + q.notification.source + " completed (exit 0)";
  q.notification.notification_type = core::NotificationType{core::NotificationType::JobComplete{0}};
  q.notification.detail = rl::RawJson{R"({"output_tail":")" + std::string(256, 'x') + R"(","output_size_bytes":256})"};
  q.notification.timestamp = base::now_utc();
  return q;
}

rt::Task<void> deliver(daemon::notifications::AutoDrainCtx ctx, core::Notification notification) {
  std::optional<std::string> handle;
  co_await daemon::notifications::enqueue_drain_and_emit(std::move(ctx), std::move(notification), std::move(handle));
}

void BM_enqueue_drain_and_emit(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  base::TempDir dir;
  auto queue = std::make_shared<sr::NotificationQueue>();
  std::vector<sr::QueuedNotification> before;
  for (int i = 0; i + 1 < length; ++i) before.push_back(completion(i));
  queue->replace(before);
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(1024);
  auto [drains, drains_rx] = rt::mpsc::unbounded_channel<std::monostate>();
  auto autodrain = std::make_shared<const rt::Snapshot<bool>>(true);
  const daemon::notifications::AutoDrainCtx ctx{std::nullopt, dir.path(), autodrain, queue, events, drains};
  rt::Runtime runtime;
  std::vector<double> micros;
  for (auto _ : state) {
    sr::QueuedNotification next = completion(length);
    const auto start = Clock::now();
    runtime.block_on(deliver(ctx, std::move(next.notification)));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    state.PauseTiming();
    // Back to length - 1 in memory only: the next delivery rewrites the whole file anyway.
    queue->with([](std::vector<sr::QueuedNotification>& entries) { entries.pop_back(); });
    while (events_rx.try_recv()) {
    }
    while (drains_rx.try_recv()) {
    }
    state.ResumeTiming();
  }
  state.counters["p50_us"] = bench::percentile(micros, 0.5);
  state.counters["p99_us"] = bench::percentile(micros, 0.99);
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(sr::notifications_sibling_path(dir.path())));
}
BENCHMARK(BM_enqueue_drain_and_emit)->Arg(1)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The event path: events per second through the dispatch actor, the wait of producers that
// saturate its 1024-event input, the memory of a full broadcast ring, and building the state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/rt.hpp"

namespace ow {
namespace {

using core::DaemonEvent;
using namespace daemon::dispatch;

DaemonEvent sample_event(std::uint64_t i) {
  return DaemonEvent(DaemonEvent::JobPromoted{"job_" + std::to_string(i), std::string("sub:ada")});
}

rt::Task<void> drain_subscriber(EnvelopeReceiver sub) {
  for (;;) {
    auto got = co_await sub.recv();
    if (!got && got.error().is_closed()) co_return;
  }
}

struct Actor {
  rt::mpsc::Sender<DaemonEvent> events;
  EnvelopeSender broadcast;
  rt::mpsc::CloseHandle<DaemonEvent> close;
  rt::JoinHandle<void> task;
};

Actor start_actor(std::size_t ring) {
  auto [events, rx] = rt::mpsc::channel<DaemonEvent>(kEventChannelCapacity);
  auto [broadcast, first] = rt::broadcast::channel<SharedEnvelope>(ring);
  auto [drained, drained_rx] = rt::watch::channel(false);
  auto [drains, drains_rx] = rt::mpsc::unbounded_channel<DrainReply>();
  Actor a{events, broadcast, rx.close_handle(), {}};
  a.task = rt::spawn(dispatch_actor(core::SessionId::random(), std::move(rx), broadcast, std::move(drained),
                                    std::move(drains_rx), std::make_shared<std::atomic<std::uint64_t>>(0)));
  return a;
}

rt::Task<void> produce(rt::mpsc::Sender<DaemonEvent> tx, std::uint64_t n, std::vector<std::int64_t>* waits) {
  for (std::uint64_t i = 0; i < n; ++i) {
    DaemonEvent e = sample_event(i);
    const auto start = std::chrono::steady_clock::now();
    (void)co_await tx.send(std::move(e));
    if (waits) waits->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  }
}

rt::Task<void> through_actor(std::size_t subscribers, std::uint64_t n) {
  Actor a = start_actor(20000);
  std::vector<rt::JoinHandle<void>> subs;
  for (std::size_t i = 0; i < subscribers; ++i) subs.push_back(rt::spawn(drain_subscriber(a.broadcast.subscribe())));
  co_await produce(a.events, n, nullptr);
  a.close.close();
  co_await a.task.join();
  a.broadcast = rt::broadcast::channel<SharedEnvelope>(1).first;   // the last sender goes: subscribers end
  for (auto& s : subs) co_await s.join();
}

void BM_EventsThroughActor(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  constexpr std::uint64_t kEvents = 20000;
  rt::Runtime runtime({.worker_threads = 4});
  for (auto _ : state) runtime.block_on(through_actor(subscribers, kEvents));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_EventsThroughActor)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

rt::Task<std::vector<std::int64_t>> saturate(std::size_t producers, std::uint64_t per_producer) {
  Actor a = start_actor(20000);
  auto sub = rt::spawn(drain_subscriber(a.broadcast.subscribe()));
  std::vector<std::vector<std::int64_t>> waits(producers);
  std::vector<rt::JoinHandle<void>> tasks;
  for (std::size_t p = 0; p < producers; ++p) tasks.push_back(rt::spawn(produce(a.events, per_producer, &waits[p])));
  for (auto& t : tasks) co_await t.join();
  a.close.close();
  co_await a.task.join();
  a.broadcast = rt::broadcast::channel<SharedEnvelope>(1).first;
  co_await sub.join();
  std::vector<std::int64_t> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  co_return all;
}

void BM_SendWaitSaturated(benchmark::State& state) {
  rt::Runtime runtime({.worker_threads = 4});
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    auto waits = runtime.block_on(saturate(8, 5000));
    all.insert(all.end(), waits.begin(), waits.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]) / 1000.0;
}
BENCHMARK(BM_SendWaitSaturated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::int64_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_BroadcastRingRss(benchmark::State& state) {
  for (auto _ : state) {
    const std::int64_t before = rss_bytes();
    auto [tx, rx] = rt::broadcast::channel<SharedEnvelope>(20000);
    // A realistic envelope: a tool result with a few hundred bytes of output.
    DaemonEvent::ToolResult result;
    result.call_id = "toolu_01";
    result.content = std::string(600, 'x');
    for (std::uint64_t i = 0; i < 20000; ++i) {
      auto e = std::make_shared<BroadcastEnvelope>();
      e->envelope = core::EventEnvelope::make(i, core::SessionId::random(), DaemonEvent(rl::Box<DaemonEvent::ToolResult>(result)));
      e->json = rl::to_json(e->envelope);
      (void)tx.send(SharedEnvelope(std::move(e)));
    }
    state.counters["ring_rss_mib"] = static_cast<double>(rss_bytes() - before) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_BroadcastRingRss)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AppStateConstruction(benchmark::State& state) {
  base::TempDir tmp;
  for (auto _ : state) {
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::now_utc()};
    args.sessions_root = tmp / "sessions";
    args.credential = std::make_shared<const std::string>("c");
    auto built = daemon::state::new_with_context_and_routes(std::move(args));
    benchmark::DoNotOptimize(built.state);
  }
}
BENCHMARK(BM_AppStateConstruction)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow

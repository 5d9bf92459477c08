// Runtime throughput: bounded channel, broadcast fan-out to 16 subscribers, spawn+join.
#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace ow::rt;

Task<void> produce(mpsc::Sender<std::uint64_t> tx, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) co_await tx.send(i);
}

Task<std::uint64_t> channel_round(std::uint64_t n) {
  auto [tx, rx] = mpsc::channel<std::uint64_t>(1024);
  auto producer = spawn(produce(std::move(tx), n));
  std::uint64_t sum = 0;
  while (auto item = co_await rx.recv()) sum += *item;
  co_await producer.join();
  co_return sum;
}

void BM_BoundedChannelThroughput(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  const std::uint64_t n = 100'000;
  for (auto _ : state) benchmark::DoNotOptimize(runtime.block_on(channel_round(n)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BoundedChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<std::uint64_t> subscribe_all(broadcast::Receiver<std::uint64_t> rx) {
  std::uint64_t received = 0;
  for (;;) {
    auto item = co_await rx.recv();
    if (item) {
      ++received;
    } else if (item.error().is_closed()) {
      co_return received;
    }
  }
}

Task<std::uint64_t> broadcast_round(std::uint64_t n, int subscribers) {
  // Capacity n: nothing can lag, so every subscriber receives every message.
  auto [tx, first] = broadcast::channel<std::uint64_t>(n);
  std::vector<JoinHandle<std::uint64_t>> receivers;
  for (int i = 0; i < subscribers; ++i) receivers.push_back(spawn(subscribe_all(tx.subscribe())));
  { auto unused = std::move(first); }
  for (std::uint64_t i = 0; i < n; ++i) (void)tx.send(i);
  { auto done = std::move(tx); }
  std::uint64_t total = 0;
  for (auto& r : receivers) total += (co_await r.join()).value();
  co_return total;
}

void BM_Broadcast16Subscribers(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  const std::uint64_t n = 20'000;
  for (auto _ : state) benchmark::DoNotOptimize(runtime.block_on(broadcast_round(n, 16)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n * 16));
}
BENCHMARK(BM_Broadcast16Subscribers)->Unit(benchmark::kMillisecond)->UseRealTime();

Task<int> trivial(int v) { co_return v; }

Task<int> spawn_join_round(int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += (co_await spawn(trivial(i)).join()).value();
  co_return sum;
}

void BM_SpawnJoinLatency(benchmark::State& state) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  const int n = 10'000;
  for (auto _ : state) benchmark::DoNotOptimize(runtime.block_on(spawn_join_round(n)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SpawnJoinLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

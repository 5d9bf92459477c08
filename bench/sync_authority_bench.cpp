// The sync authority's append round trip: a producer sends one record and awaits the
// committed form, one append at a time. Each iteration is a batch of appends; the counter
// reports the wall time per append.
#include <benchmark/benchmark.h>

#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
using K = core::SyncRecordKindV1;

constexpr int kBatch = 1000;

rt::Task<void> append_batch(daemon::sync::SyncAuthority* authority) {
  for (int i = 0; i < kBatch; ++i) {
    K record{K::JobsChanged{static_cast<std::uint64_t>(i)}};
    auto committed = co_await authority->append(std::move(record));
    if (!committed) throw std::runtime_error(committed.error().display());
  }
}

rt::Task<std::shared_ptr<daemon::sync::ProductionSyncAuthority>> start_here() {
  co_return daemon::sync::ProductionSyncAuthority::start(core::SessionId::random());
}

void report(benchmark::State& state) {
  state.counters["append"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The actor as a task of the producer's runtime.
void BM_SyncAuthorityAppend_OnRuntime(benchmark::State& state) {
  rt::RuntimeOptions options;
  options.flavor = state.range(0) == 0 ? rt::RuntimeFlavor::current_thread : rt::RuntimeFlavor::multi_thread;
  rt::Runtime runtime(options);
  auto authority = runtime.block_on(start_here());
  for (auto _ : state) runtime.block_on(append_batch(authority.get()));
  report(state);
}
BENCHMARK(BM_SyncAuthorityAppend_OnRuntime)->Arg(0)->Arg(1)->ArgName("multi_thread")->UseRealTime()->Unit(benchmark::kMillisecond);

// The actor on its own thread (handle built outside any runtime), the producer on a runtime.
void BM_SyncAuthorityAppend_OwnThread(benchmark::State& state) {
  auto authority = daemon::sync::ProductionSyncAuthority::start(core::SessionId::random());
  rt::Runtime runtime;
  for (auto _ : state) runtime.block_on(append_batch(authority.get()));
  report(state);
}
BENCHMARK(BM_SyncAuthorityAppend_OwnThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

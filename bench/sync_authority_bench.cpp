// The sync authority under load: the append round trip (alone and with live subscribers), the
// cost of one append and of one replay inside the actor, the append latency a producer sees
// while another client replays the whole journal, and the memory a full journal takes against
// its 32 MiB budget. Journals are either 8,192 records of ~200 bytes or a mix of large records
// filling 32 MiB.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "base/record/api.hpp"
#include "daemon/sync/cursors.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "daemon/sync/record_log.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;
using K = core::SyncRecordKindV1;
using daemon::sync::AuthorityState;

constexpr int kBatch = 1000;
constexpr std::size_t kSmallRecordBytes = 200;
const base::Timestamp kNow{1'800'000'000, 0};

// A stream delta whose record encodes to about `bytes` of JSON.
K delta_of_size(std::size_t bytes) {
  core::SyncRecordV1 probe;
  probe.revision = core::RevisionString::from_counter(100'000);
  probe.lineage = core::SyncLineageId::random();
  probe.emitted_at = kNow;
  probe.record = core::SyncRecordPayload{K{K::StreamBlockDelta{"0190f0c4-7c1d-7000-8000-000000000000:0", ""}}};
  const std::size_t base = rl::to_json(probe).size();
  return K{K::StreamBlockDelta{"0190f0c4-7c1d-7000-8000-000000000000:0", std::string(bytes > base ? bytes - base : 1, 'a')}};
}

enum class Journal { small, large_mix };
const char* journal_name(Journal j) { return j == Journal::small ? "8192 x 200 B" : "32 MiB of large records"; }

// The payloads that fill a journal: 8,192 small deltas, or large deltas of cycling sizes up to
// just under the byte budget.
std::vector<K> journal_payloads(Journal kind) {
  std::vector<K> out;
  if (kind == Journal::small) {
    const K record = delta_of_size(kSmallRecordBytes);
    out.assign(daemon::sync::kJournalMaxEntries, record);
    return out;
  }
  const std::size_t sizes[] = {32 * 1024, 256 * 1024, 1024 * 1024, 2'000'000};
  std::uint64_t total = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t size = sizes[i % std::size(sizes)];
    if (total + size > daemon::sync::kJournalMaxBytes - 4096) break;
    total += size;
    out.push_back(delta_of_size(size));
  }
  return out;
}

std::unique_ptr<AuthorityState> filled_state(Journal kind) {
  auto state = std::make_unique<AuthorityState>(core::SessionId::random(), core::SyncEpochId::random(), kNow);
  for (K& record : journal_payloads(kind)) {
    auto committed = daemon::sync::append_record(*state, core::SyncRecordPayload{std::move(record)}, kNow);
    if (!committed) throw std::runtime_error(committed.error());
  }
  return state;
}

rt::Task<void> append_batch(daemon::sync::SyncAuthority* authority, K record) {
  for (int i = 0; i < kBatch; ++i) {
    K copy = record;
    auto committed = co_await authority->append(std::move(copy));
    if (!committed) throw std::runtime_error(committed.error().display());
  }
}

rt::Task<std::shared_ptr<daemon::sync::ProductionSyncAuthority>> start_here() {
  co_return daemon::sync::ProductionSyncAuthority::start(core::SessionId::random());
}

void report(benchmark::State& state) {
  state.counters["append"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["appends_per_s"] = benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate);
}

// The actor as a task of the producer's runtime.
void BM_SyncAuthorityAppend_OnRuntime(benchmark::State& state) {
  rt::RuntimeOptions options;
  options.flavor = state.range(0) == 0 ? rt::RuntimeFlavor::current_thread : rt::RuntimeFlavor::multi_thread;
  rt::Runtime runtime(options);
  auto authority = runtime.block_on(start_here());
  const K record{K::JobsChanged{1}};
  for (auto _ : state) runtime.block_on(append_batch(authority.get(), record));
  report(state);
}
BENCHMARK(BM_SyncAuthorityAppend_OnRuntime)->Arg(0)->Arg(1)->ArgName("multi_thread")->UseRealTime()->Unit(benchmark::kMillisecond);

// The actor on its own thread (handle built outside any runtime), the producer on a runtime.
void BM_SyncAuthorityAppend_OwnThread(benchmark::State& state) {
  auto authority = daemon::sync::ProductionSyncAuthority::start(core::SessionId::random());
  rt::Runtime runtime;
  const K record{K::JobsChanged{1}};
  for (auto _ : state) runtime.block_on(append_batch(authority.get(), record));
  report(state);
}
BENCHMARK(BM_SyncAuthorityAppend_OwnThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// A live subscriber that takes every record it is sent (lagging when it falls behind).
template <class Receiver>
rt::Task<void> drain(Receiver receiver, std::atomic<std::uint64_t>* seen) {
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) {
      if (next.error().is_closed()) co_return;
      continue;
    }
    benchmark::DoNotOptimize((*next)->revision);
    seen->fetch_add(1, std::memory_order_relaxed);
  }
}

template <class Receiver>
void spawn_drain(rt::Runtime& runtime, std::vector<rt::JoinHandle<void>>& out, Receiver receiver,
                 std::atomic<std::uint64_t>* seen) {
  out.push_back(runtime.spawn(drain(std::move(receiver), seen)));
}

// ~200-byte stream deltas, one round trip at a time, on the daemon's three workers, with
// `subscribers` live subscribers draining the broadcast.
void BM_SyncAuthorityAppend_LiveSubscribers(benchmark::State& state) {
  rt::Runtime runtime;
  auto authority = runtime.block_on(start_here());
  std::atomic<std::uint64_t> seen{0};
  std::vector<rt::JoinHandle<void>> subscribers;
  for (std::int64_t i = 0; i < state.range(0); ++i) spawn_drain(runtime, subscribers, *authority->subscribe(), &seen);
  const K record = delta_of_size(kSmallRecordBytes);
  for (auto _ : state) runtime.block_on(append_batch(authority.get(), record));
  report(state);
  state.counters["received"] = static_cast<double>(seen.load());
  authority->stop();
  authority.reset();
  for (auto& s : subscribers) s.abort();
}
BENCHMARK(BM_SyncAuthorityAppend_LiveSubscribers)
    ->Arg(0)
    ->Arg(16)
    ->ArgName("subscribers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One append inside the actor, with an idle projection or one holding 256 queued inputs of
// 1 KiB previews (a quarter MiB that a copying append duplicates every time).
void BM_AppendRecordInsideActor(benchmark::State& state) {
  AuthorityState authority(core::SessionId::random(), core::SyncEpochId::random(), kNow);
  if (state.range(0) == 1) {
    for (int i = 0; i < 256; ++i) {
      authority.projection.queue.items.push_back(
          core::PublicQueuedInputV1{"item-" + std::to_string(i), std::string(1024, 'q'), 0});
    }
  }
  const K record = delta_of_size(kSmallRecordBytes);
  for (auto _ : state) {
    auto committed = daemon::sync::append_record(authority, core::SyncRecordPayload{record}, kNow);
    if (!committed) throw std::runtime_error(committed.error());
    benchmark::DoNotOptimize(committed);
  }
  state.SetLabel(state.range(0) == 1 ? "256 queued inputs" : "idle projection");
}
BENCHMARK(BM_AppendRecordInsideActor)->Arg(0)->Arg(1)->ArgName("populated")->Unit(benchmark::kMicrosecond);

// One replay of the whole journal inside the actor: the time from the command to the reply
// value, not counting the caller dropping the list.
void BM_ReplayInsideActor(benchmark::State& state) {
  const auto kind = static_cast<Journal>(state.range(0));
  auto authority = filled_state(kind);
  std::size_t records = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto replayed = daemon::sync::replay_records(*authority, std::nullopt, kNow);
    const auto end = std::chrono::steady_clock::now();
    if (!replayed) throw std::runtime_error("replay refused");
    records = replayed->size();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["journal_MiB"] = static_cast<double>(authority->journal_bytes) / (1024.0 * 1024.0);
  state.SetLabel(journal_name(kind));
}
BENCHMARK(BM_ReplayInsideActor)->Arg(0)->Arg(1)->ArgName("large")->UseManualTime()->Unit(benchmark::kMicrosecond);

// Fills the journal through the actor and keeps a cursor taken before every `step` records: a
// replay from the oldest cursor still retained covers all but at most `step` of the journal.
rt::Task<std::deque<std::string>> fill_with_cursors(daemon::sync::SyncAuthority* authority, std::vector<K> payloads,
                                                    std::size_t step) {
  std::deque<std::string> cursors;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i % step == 0) {
      auto snapshot = co_await authority->snapshot();
      if (!snapshot) throw std::runtime_error(snapshot.error().display());
      cursors.push_back(snapshot->cursor.as_str());
    }
    auto committed = co_await authority->append(std::move(payloads[i]));
    if (!committed) throw std::runtime_error(committed.error().display());
  }
  co_return cursors;
}

// Replays the journal every `period`, from the oldest cursor it still holds.
rt::Task<void> replay_until(daemon::sync::SyncAuthority* authority, std::deque<std::string>* cursors,
                            std::atomic<bool>* running, std::atomic<std::uint64_t>* replays,
                            std::atomic<std::uint64_t>* replayed, std::chrono::milliseconds period) {
  auto next = rt::current_clock().now();
  while (running->load() && !cursors->empty()) {
    co_await rt::sleep_until(next);
    next += period;
    while (!cursors->empty()) {
      std::optional<std::string> cursor = cursors->front();
      auto records = co_await authority->replay(std::move(cursor));
      if (records) {
        replays->fetch_add(1);
        replayed->fetch_add(records->size());
        break;
      }
      if (records.error().code() != "cursor_too_old") throw std::runtime_error(records.error().display());
      cursors->pop_front();
    }
  }
}

// Small appends sent at a fixed pace; each latency counts from when the append was due, so an
// append held up behind a stalled actor also delays (and charges) the ones due after it.
rt::Task<std::vector<double>> paced_appends(daemon::sync::SyncAuthority* authority, int count,
                                            std::chrono::microseconds interval) {
  std::vector<double> latencies;
  const K record = delta_of_size(kSmallRecordBytes);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const auto due = start + i * interval;
    while (std::chrono::steady_clock::now() < due) {
    }
    K copy = record;
    auto committed = co_await authority->append(std::move(copy));
    const auto end = std::chrono::steady_clock::now();
    if (!committed) throw std::runtime_error(committed.error().display());
    latencies.push_back(std::chrono::duration<double, std::micro>(end - due).count());
  }
  co_return latencies;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// A producer's append latency on a full journal (actor and replaying client on the daemon's
// three workers, the producer on a thread of its own, one append due every 200 us), with and
// without another client replaying the whole journal every 50 ms meanwhile.
void BM_AppendLatencyDuringReplay(benchmark::State& state) {
  const auto kind = static_cast<Journal>(state.range(0));
  const bool replaying = state.range(1) == 1;
  rt::Runtime runtime;
  auto authority = runtime.block_on(start_here());
  auto cursors = runtime.block_on(fill_with_cursors(authority.get(), journal_payloads(kind), kind == Journal::small ? 256 : 1));
  rt::Runtime producer(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  std::vector<double> all;
  std::atomic<std::uint64_t> replays{0};
  std::atomic<std::uint64_t> replayed{0};
  for (auto _ : state) {
    std::atomic<bool> running{true};
    rt::JoinHandle<void> replayer;
    if (replaying) {
      replayer = runtime.spawn(
          replay_until(authority.get(), &cursors, &running, &replays, &replayed, std::chrono::milliseconds(50)));
    }
    auto latencies = producer.block_on(paced_appends(authority.get(), 2500, std::chrono::microseconds(200)));
    running.store(false);
    if (replayer.valid()) {
      auto joined = runtime.block_on(replayer.join());
      if (!joined) throw std::runtime_error("replaying client failed: " + joined.error().message);
    }
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  std::ranges::sort(all);
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["max_us"] = all.empty() ? 0 : all.back();
  state.counters["replays"] = static_cast<double>(replays.load());
  state.counters["records_per_replay"] =
      replays.load() == 0 ? 0 : static_cast<double>(replayed.load()) / static_cast<double>(replays.load());
  state.SetLabel(std::string(journal_name(kind)) + (replaying ? ", replaying" : ", no replay"));
}
BENCHMARK(BM_AppendLatencyDuringReplay)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"large", "replaying"})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::uint64_t heap_in_use() { return mallinfo2().uordblks; }
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What a full journal takes in memory (heap in use and resident growth) against its budget of
// 32 MiB of JSON.
void BM_JournalMemory(benchmark::State& state) {
  const auto kind = static_cast<Journal>(state.range(0));
  std::uint64_t heap = 0, resident = 0, json = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::uint64_t heap_before = heap_in_use();
    const std::uint64_t resident_before = resident_bytes();
    // Built inside the measurement: the payloads' text moves into the journal.
    auto payloads = journal_payloads(kind);
    auto authority = std::make_unique<AuthorityState>(core::SessionId::random(), core::SyncEpochId::random(), kNow);
    for (K& record : payloads) {
      auto committed = daemon::sync::append_record(*authority, core::SyncRecordPayload{std::move(record)}, kNow);
      if (!committed) throw std::runtime_error(committed.error());
    }
    payloads.clear();
    payloads.shrink_to_fit();
    heap = heap_in_use() - heap_before;
    resident = resident_bytes() - resident_before;
    json = authority->journal_bytes;
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["heap_MiB"] = static_cast<double>(heap) / mib;
  state.counters["resident_MiB"] = static_cast<double>(resident) / mib;
  state.counters["json_MiB"] = static_cast<double>(json) / mib;
  state.counters["heap_per_budget"] = static_cast<double>(heap) / static_cast<double>(daemon::sync::kJournalMaxBytes);
  state.SetLabel(journal_name(kind));
}
BENCHMARK(BM_JournalMemory)->Arg(0)->Arg(1)->ArgName("large")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

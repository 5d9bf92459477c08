// The sub-agent slots' figures: with a long queue under a concurrency limit of 1, how long it
// takes from one sub-agent's finalizer returning to the next admitted sub-agent's task waking
// (p50 and p99), and what one dispatch costs over a table that holds many terminal entries
// (dispatch counts the active sub-agents over the whole table at every pop, and terminal
// entries are never removed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "rt/oneshot.hpp"
#include "rt/rt.hpp"
#include "rt/time.hpp"

namespace {

using namespace ow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When each finalizer returned and each task woke, by handle.
struct Times {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> finalized;
  std::map<std::string, Clock::time_point> woke;
  void mark(std::map<std::string, Clock::time_point>& into, const std::string& handle) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    into[handle] = now;
  }
};

class StampingFinalizer final : public daemon::jobs::SubagentFinalizer {
 public:
  explicit StampingFinalizer(Times* times) : times_(times) {}
  rt::Task<void> finalize(daemon::jobs::FinalizeArgs args) override {
    times_->mark(times_->finalized, args.handle);
    co_return;
  }

 private:
  Times* times_;
};

rt::Task<core::ToolOutput> stamped_subagent(std::shared_ptr<daemon::jobs::JobRegistry> registry, std::string handle,
                                            Times* times) {
  const bool admitted = co_await registry->wait_for_subagent_admission(handle);
  if (admitted) times->mark(times->woke, handle);
  co_return core::ToolOutput::success("done");
}

struct Queue {
  base::TempDir root;
  std::pair<daemon::jobs::EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events =
      rt::mpsc::channel<core::DaemonEvent>(1 << 16);
  std::shared_ptr<daemon::jobs::JobRegistry> registry = daemon::jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, root.path(), core::SessionId::random(), std::chrono::seconds(660), std::size_t{1},
       std::size_t{1} << 20});
};

rt::Task<std::vector<double>> handoff_latencies(Queue* q, int length, Times* times) {
  auto finalizer = std::make_shared<StampingFinalizer>(times);
  std::vector<daemon::jobs::SubagentJobRequest> requests;
  for (int i = 0; i < length; ++i) {
    daemon::jobs::SubagentJobRequest r;
    r.handle_prefix = "bench";
    r.subagent.subagent_type = "bench";
    r.subagent.finalizer = finalizer;
    requests.push_back(std::move(r));
  }
  // One running sub-agent holds the slot; the rest of the batch queues behind it.
  std::vector<daemon::jobs::SubagentJobRequest> first;
  first.push_back(requests.back());
  requests.pop_back();
  std::vector<std::string> order;
  for (auto* batch : {&first, &requests}) {
    auto reserved = q->registry->try_reserve_subagent_batch(std::move(*batch));
    if (!reserved) co_return std::vector<double>();
    auto published = std::move(*reserved).publish();
    if (!published) co_return std::vector<double>();
    for (auto& reservation : *published) {
      order.push_back(reservation.handle());
      auto task = rt::spawn(stamped_subagent(q->registry, reservation.handle(), times));
      if (!reservation.attach(std::move(task))) co_return std::vector<double>();
    }
  }
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard lock(times->mutex);
      if (times->finalized.size() == order.size()) break;
    }
    co_await rt::sleep(1ms);
  }
  std::vector<double> micros;
  std::lock_guard lock(times->mutex);
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto returned = times->finalized.find(order[i]);
    auto woke = times->woke.find(order[i + 1]);
    if (returned == times->finalized.end() || woke == times->woke.end()) continue;
    micros.push_back(std::chrono::duration<double, std::micro>(woke->second - returned->second).count());
  }
  co_return micros;
}

void BM_FinalizerReturnToNextWake(benchmark::State& state) {
  std::vector<double> all;
  for (auto _ : state) {
    Queue q;
    Times times;
    rt::Runtime runtime;
    std::vector<double> got = runtime.block_on(handoff_latencies(&q, static_cast<int>(state.range(0)), &times));
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) return;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.counters["handoffs"] = static_cast<double>(all.size());
}
BENCHMARK(BM_FinalizerReturnToNextWake)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);

// One dispatch that admits one queued sub-agent, over a table of `terminal` ended sub-agents.
void BM_DispatchOverTerminalEntries(benchmark::State& state) {
  Queue q;
  std::map<std::string, daemon::jobs::JobEntry> table;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    daemon::jobs::JobEntry e;
    e.kind = core::KnownJobKind::Subagent;
    e.status = core::JobStatus{core::JobStatus::Completed{0, std::nullopt}};
    table.emplace("bench:ended-" + std::to_string(i), std::move(e));
  }
  daemon::jobs::JobEntry waiting;
  waiting.kind = core::KnownJobKind::Subagent;
  auto& entry = table.emplace("bench:waiting", std::move(waiting)).first->second;
  for (auto _ : state) {
    entry.status = core::JobStatus{core::JobStatus::Queued{}};
    q.registry->enqueue_subagent("bench:waiting");
    auto admitted = q.registry->dispatch_queued_subagents(table);
    benchmark::DoNotOptimize(admitted);
  }
  state.counters["terminal_entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DispatchOverTerminalEntries)->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

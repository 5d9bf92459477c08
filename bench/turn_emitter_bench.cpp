// The turn's emitter and history writes: send_event latency with one subscriber draining the
// event channel, and append_messages of 10 messages through the real session log (real disk:
// OW_BENCH_DIR or the system temporary directory) with the fsyncs it makes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"
#include "turn_session_bench.hpp"

namespace {

using namespace ow;
using namespace ow::bench;
using daemon::turn_runner::TurnRunner;
using Clock = std::chrono::steady_clock;

const core::SessionId kEmitterSession = *core::SessionId::parse("0k3a9z-emit");

rt::Task<std::vector<double>> send_many(std::shared_ptr<TurnRunner> runner, std::uint64_t count) {
  std::vector<double> micros;
  micros.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    core::DaemonEvent event(core::DaemonEvent::ContentBlockDelta{
        runner->identity.prompt_id, 0, {core::BlockDeltaPayload::Text{"token "}}, std::nullopt});
    const auto start = Clock::now();
    auto sent = co_await daemon::agent_loop::turn_runner_impl::send_event(runner, std::move(event));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!sent) throw std::runtime_error(sent.error().display());
  }
  co_return micros;
}

void BM_SendEventOneSubscriber(benchmark::State& state) {
  ScratchDir dir("ow_emitter_bench");
  Session session(dir.path, kEmitterSession);
  rt::Runtime runtime({.worker_threads = 3});
  std::atomic<std::uint64_t> seen{0};
  auto subscriber = rt::spawn(runtime, drain(&*session.events, &seen), "subscriber");
  std::vector<double> all;
  for (auto _ : state) {
    auto micros = runtime.block_on(send_many(session.runner, 10000));
    all.insert(all.end(), micros.begin(), micros.end());
  }
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  subscriber.abort();
}
BENCHMARK(BM_SendEventOneSubscriber)->Iterations(5)->Unit(benchmark::kMillisecond);

class CountingFileSystem final : public base::FileSystem {
 public:
  int fsync(int fd) override {
    fsyncs.fetch_add(1, std::memory_order_relaxed);
    return FileSystem::fsync(fd);
  }
  std::atomic<std::uint64_t> fsyncs{0};
};

std::vector<core::Message> ten_messages(const core::PromptId& prompt, std::uint64_t round) {
  std::vector<core::Message> out;
  for (int i = 0; i < 10; ++i)
    out.push_back({core::Message::User{"round " + std::to_string(round) + " message " + std::to_string(i) +
                                           ": the quick brown fox jumps over the lazy dog",
                                       prompt, core::MessageUserKind::human, base::now_utc()}});
  return out;
}

void BM_AppendTenMessages(benchmark::State& state) {
  ScratchDir dir("ow_emitter_bench");
  Session session(dir.path, kEmitterSession);
  rt::Runtime runtime({.worker_threads = 3});
  CountingFileSystem counting;
  base::ScopedFileSystem installed(counting);
  std::vector<double> millis;
  std::uint64_t round = 0;
  for (auto _ : state) {
    auto messages = ten_messages(session.runner->identity.prompt_id, round++);
    const auto start = Clock::now();
    auto appended =
        runtime.block_on(daemon::agent_loop::turn_runner_impl::append_messages(session.runner, std::move(messages)));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!appended) throw std::runtime_error(appended.error().display());
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  state.counters["fsyncs_per_append"] =
      static_cast<double>(counting.fsyncs.load()) / static_cast<double>(std::max<std::size_t>(millis.size(), 1));
}
BENCHMARK(BM_AppendTenMessages)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

// The turn entry around an instant loop (no provider time): turn start, admission, the span,
// the terminal check, the tool-use repair and the end-of-turn projections, per turn, with the
// session log on the real disk; and the latency of one outcome record (message appended and
// fsynced, then its event).
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/agent_loop/turn_entry/run.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "turn_session_bench.hpp"

namespace {

using namespace ow;
using namespace ow::bench;
using namespace ow::daemon::agent_loop;
using Clock = std::chrono::steady_clock;

const core::SessionId kEntrySession = *core::SessionId::parse("0k3a9z-entr");

// What a loop over an instant provider leaves: its message_complete and the completed outcome.
rt::Task<TurnResult> instant_loop(std::shared_ptr<TurnRunner> runner) {
  core::DaemonEvent done(core::DaemonEvent::MessageComplete{runner->identity.prompt_id, std::nullopt, std::nullopt});
  (void)co_await turn_runner_impl::send_event(runner, std::move(done));
  auto recorded = co_await record_terminal_outcome(runner, runner->identity.prompt_id);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  co_return turn_succeeded(false);
}

void BM_TurnEntryOverhead(benchmark::State& state) {
  ScratchDir dir("ow_entry_bench");
  Session session(dir.path, kEntrySession);
  rt::Runtime runtime({.worker_threads = 3});
  std::atomic<std::uint64_t> seen{0};
  auto subscriber = rt::spawn(runtime, drain(&*session.events, &seen), "subscriber");
  auto strategy = std::make_shared<const SessionCompaction>();
  std::vector<double> millis;
  for (auto _ : state) {
    session.runner->identity.prompt_id = core::PromptId::new_v7();
    TurnEntry entry = TurnEntry::main_session(session.runner);
    TurnLoop loop = [](std::shared_ptr<TurnRunner> runner, std::shared_ptr<const CompactionStrategy>) {
      return instant_loop(std::move(runner));
    };
    const auto start = Clock::now();
    auto result = runtime.block_on(run_turn_entry(std::move(entry), strategy, std::move(loop)));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result) throw std::runtime_error(result.error().display());
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  subscriber.abort();
}
BENCHMARK(BM_TurnEntryOverhead)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_OutcomeAppend(benchmark::State& state) {
  ScratchDir dir("ow_outcome_bench");
  Session session(dir.path, kEntrySession);
  rt::Runtime runtime({.worker_threads = 3});
  std::atomic<std::uint64_t> seen{0};
  auto subscriber = rt::spawn(runtime, drain(&*session.events, &seen), "subscriber");
  std::vector<double> millis;
  for (auto _ : state) {
    const core::PromptId prompt = core::PromptId::new_v7();
    const auto start = Clock::now();
    auto recorded = runtime.block_on(record_terminal_outcome(session.runner, prompt));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!recorded) throw std::runtime_error(recorded.error().display());
  }
  state.counters["p50_ms"] = percentile(millis, 0.50);
  state.counters["p99_ms"] = percentile(millis, 0.99);
  subscriber.abort();
}
BENCHMARK(BM_OutcomeAppend)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

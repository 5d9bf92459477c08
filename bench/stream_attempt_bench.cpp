// One provider attempt as the daemon runs it: the latency the daemon adds between the fake
// server's first byte and the first content_block_delta event (through the real client, the
// Messages reader and the attempt); the time per chunk of a 10000-delta answer read by the
// attempt for the main session (events and sync records) and for a sub-agent (neither); and the
// peak heap growth of such an attempt.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "httpc/fake_server.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/testing/harness.hpp"
#include "turn_session_bench.hpp"

namespace {

using namespace ow;
using daemon::agent_loop::LoopControl;
using daemon::agent_loop::PhaseResult;
using daemon::agent_loop::ProviderStreamStart;
using daemon::agent_loop::StartedProviderStream;
using daemon::agent_loop::StreamAccumulators;
using daemon::agent_loop::TurnLoopFrame;
using daemon::turn_runner::TurnRunner;
using Clock = std::chrono::steady_clock;

constexpr int kLongAnswerDeltas = 10000;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-attempt");

std::uint64_t heap_in_use() { return mallinfo2().uordblks; }

// An answer made as it is read: a text block of `deltas` deltas. It samples the heap every 256
// items, so the peak of an attempt is seen while its accumulators grow.
class GeneratedStream final : public providers::TurnStream {
 public:
  GeneratedStream(int deltas, std::uint64_t* peak) : deltas_(deltas), peak_(peak) {}
  rt::Task<std::optional<providers::TurnStreamItem>> next() override {
    const int i = next_++;
    if (peak_ && (i & 255) == 0) *peak_ = std::max(*peak_, heap_in_use());
    if (i == 0) co_return providers::testing::start_text(0);
    if (i <= deltas_) co_return providers::testing::text_delta(0, "token " + std::to_string(i) + " ");
    if (i == deltas_ + 1) co_return providers::testing::block_stop(0);
    co_return std::nullopt;
  }

 private:
  int deltas_;
  int next_ = 0;
  std::uint64_t* peak_;
};

rt::Task<PhaseResult> read_attempt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                   StartedProviderStream* started, StreamAccumulators* acc) {
  co_return co_await daemon::agent_loop::consume_provider_attempt(std::move(runner), frame, started, acc);
}

StartedProviderStream started_over(const TurnRunner& runner, providers::TurnStreamPtr stream) {
  StartedProviderStream s;
  s.stream = std::move(stream);
  s.chat_span = daemon::agent_loop::open_chat_span(runner);
  s.timing.first_chunk_idle_timeout = daemon::agent_loop::LoopDuration::from_secs(600);
  s.timing.inter_chunk_idle_timeout = daemon::agent_loop::LoopDuration::from_secs(600);
  s.attempt_started_at = rt::current_clock().now();
  return s;
}

std::shared_ptr<TurnRunner> subagent_of(const bench::Session& session) {
  auto runner = std::make_shared<TurnRunner>();
  runner->identity.prompt_id = core::PromptId::new_v7();
  runner->identity.subagent_handle = "bench-sub";
  runner->identity.session_id = kId;
  runner->emitter.event_sender.emplace(session.app->event_sender().rebind_scope("bench-sub"));
  return runner;
}

void long_answer(benchmark::State& state, bool main_session) {
  bench::ScratchDir dir("ow_attempt_bench");
  bench::Session session(dir.path, kId);
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  std::atomic<std::uint64_t> events{0};
  auto drain = runtime.spawn(bench::drain(&*session.events, &events));
  std::shared_ptr<TurnRunner> runner = main_session ? session.runner : subagent_of(session);
  std::uint64_t chunks = 0;
  const Clock::time_point began = Clock::now();
  for (auto _ : state) {
    TurnLoopFrame frame;
    StreamAccumulators acc;
    StartedProviderStream started = started_over(*runner, std::make_unique<GeneratedStream>(kLongAnswerDeltas, nullptr));
    PhaseResult done = runtime.block_on(read_attempt(runner, &frame, &started, &acc));
    if (!done || !std::holds_alternative<LoopControl::Continue>(done->value)) state.SkipWithError("the attempt failed");
    chunks += acc.chunk_count;
  }
  const double elapsed_us =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count()) / 1000.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(chunks));
  if (chunks > 0) state.counters["us_per_chunk"] = elapsed_us / static_cast<double>(chunks);
  drain.abort();
}

void BM_StreamAttemptChunksMainSession(benchmark::State& state) { long_answer(state, true); }
void BM_StreamAttemptChunksSubagent(benchmark::State& state) { long_answer(state, false); }

void BM_StreamAttemptPeakHeap(benchmark::State& state) {
  bench::ScratchDir dir("ow_attempt_bench");
  bench::Session session(dir.path, kId);
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  std::atomic<std::uint64_t> events{0};
  auto drain = runtime.spawn(bench::drain(&*session.events, &events));
  std::uint64_t worst = 0;
  for (auto _ : state) {
    TurnLoopFrame frame;
    StreamAccumulators acc;
    const std::uint64_t before = heap_in_use();
    std::uint64_t peak = before;
    StartedProviderStream started = started_over(*session.runner, std::make_unique<GeneratedStream>(kLongAnswerDeltas, &peak));
    PhaseResult done = runtime.block_on(read_attempt(session.runner, &frame, &started, &acc));
    if (!done) state.SkipWithError("the attempt failed");
    peak = std::max(peak, heap_in_use());
    worst = std::max(worst, peak > before ? peak - before : 0);
  }
  state.counters["peak_heap_kib"] = static_cast<double>(worst) / 1024.0;
  drain.abort();
}

std::string messages_opening() {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
         "\"output_tokens\":1}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"first\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
         "\"usage\":{\"output_tokens\":1}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

// Waits for the first content_block_delta after `since` and stamps it.
rt::Task<void> first_delta(rt::mpsc::Receiver<core::DaemonEvent>* events, std::atomic<std::int64_t>* at) {
  for (;;) {
    std::optional<core::DaemonEvent> next = co_await events->recv();
    if (!next) co_return;
    if (next->get_if<core::DaemonEvent::ContentBlockDelta>() && at->load() == 0)
      at->store(Clock::now().time_since_epoch().count());
  }
}

void BM_StreamAttemptFirstDeltaLatency(benchmark::State& state) {
  bench::ScratchDir dir("ow_attempt_bench");
  bench::Session session(dir.path, kId);
  std::atomic<std::int64_t> first_byte{0};
  std::atomic<std::int64_t> delta_seen{0};
  const std::string body = messages_opening();
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
    // The script's first bytes are written right after the handler returns.
    first_byte.store(Clock::now().time_since_epoch().count());
    return providers::testing::sse_answer(body, providers::testing::Delivery::whole);
  });
  auto entry = providers::testing::provider_entry(config::ApiType::Anthropic, server.url(""),
                                                  std::pair{std::string("sk-bench"), config::AuthFormat::anthropic_x_api_key});
  session.runner->model.provider = *providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {});
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-bench"});
  auto watcher = runtime.spawn(first_delta(&*session.events, &delta_seen));
  std::vector<double> latencies;
  for (auto _ : state) {
    first_byte = 0;
    delta_seen = 0;
    daemon::turn_runner::InstalledAttemptRequest installed{providers::testing::user_turn({"go"}), {}};
    session.runner->attempt.installed_request = std::move(installed);
    TurnLoopFrame frame;
    StreamAccumulators acc;
    auto start = runtime.block_on(daemon::agent_loop::start_provider_stream(session.runner, &frame, nullptr));
    if (!start || !std::holds_alternative<ProviderStreamStart::Started>(start->value)) {
      state.SkipWithError("the attempt did not start");
      break;
    }
    StartedProviderStream started = std::move(std::get<ProviderStreamStart::Started>(start->value).stream);
    PhaseResult done = runtime.block_on(read_attempt(session.runner, &frame, &started, &acc));
    if (!done) state.SkipWithError("the attempt failed");
    while (delta_seen.load() == 0) std::this_thread::yield();
    const double us = static_cast<double>(delta_seen.load() - first_byte.load()) / 1000.0;
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (!latencies.empty()) {
    state.counters["p50_us"] = bench::percentile(latencies, 0.5);
    state.counters["p99_us"] = bench::percentile(latencies, 0.99);
  }
  watcher.abort();
}

}  // namespace

BENCHMARK(BM_StreamAttemptFirstDeltaLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_StreamAttemptChunksMainSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAttemptChunksSubagent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamAttemptPeakHeap)->Unit(benchmark::kMillisecond)->Iterations(5);

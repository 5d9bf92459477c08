// The iteration loop's own overhead: turns of 1 and 64 iterations over a real application state
// (session log on real disk), where every iteration sends one request to the scripted test
// provider and reads its stream. Provider time (stream start and reading) and the provider's
// heap allocations are measured apart and left out of the loop figures.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <benchmark/benchmark.h>

#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/request_preparation.hpp"
#include "providers/test/test_provider.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

// Heap growth since ow_bench_heap_peak_begin, and its high-water mark; kept only between begin
// and end so that the other figures of the binary pay one relaxed load per call.
std::atomic<bool> g_heap_tracking{false};
std::atomic<std::int64_t> g_heap_live{0};
std::atomic<std::int64_t> g_heap_peak{0};

void note_heap(std::int64_t delta) {
  const std::int64_t live = g_heap_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void release(void* p) noexcept {
  if (p && g_heap_tracking.load(std::memory_order_relaxed))
    note_heap(-static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Every heap allocation of the benchmark binary is counted; the count is only read here.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    if (g_heap_tracking.load(std::memory_order_relaxed)) note_heap(static_cast<std::int64_t>(malloc_usable_size(p)));
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

// The other benchmarks of this binary read the same count.
std::uint64_t ow_bench_allocations() { return g_allocations.load(std::memory_order_relaxed); }

// Blocks freed in between that were allocated before count too: the figure is the peak of the
// heap in use (through operator new) above what it was at begin.
void ow_bench_heap_peak_begin() {
  g_heap_live.store(0, std::memory_order_relaxed);
  g_heap_peak.store(0, std::memory_order_relaxed);
  g_heap_tracking.store(true, std::memory_order_relaxed);
}
std::uint64_t ow_bench_heap_peak_end() {
  g_heap_tracking.store(false, std::memory_order_relaxed);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, g_heap_peak.load(std::memory_order_relaxed)));
}

namespace {

namespace fs = std::filesystem;
using namespace ow;
using daemon::agent_loop::FinalizedResponse;
using daemon::agent_loop::LoopControl;
using daemon::agent_loop::PhaseResult;
using daemon::agent_loop::ProviderStreamStart;
using daemon::agent_loop::StartedProviderStream;
using daemon::agent_loop::StreamAccumulators;
using daemon::agent_loop::TurnLoopFrame;
using daemon::turn_runner::RequestPreparationContext;
using daemon::turn_runner::TurnRunner;
using Clock = std::chrono::steady_clock;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-loop");

struct ScratchDir {
  ScratchDir() {
    const char* root = std::getenv("OW_BENCH_DIR");
    std::string tmpl = ((root ? fs::path(root) : fs::temp_directory_path()) / "ow_loop_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

// Time and allocations spent inside the provider, left out of the loop's figures.
struct ProviderCost {
  Clock::duration time{};
  std::uint64_t allocations = 0;
};

class Measured {
 public:
  explicit Measured(ProviderCost& cost)
      : cost_(cost), start_(Clock::now()), allocations_(g_allocations.load(std::memory_order_relaxed)) {}
  ~Measured() {
    cost_.time += Clock::now() - start_;
    cost_.allocations += g_allocations.load(std::memory_order_relaxed) - allocations_;
  }

 private:
  ProviderCost& cost_;
  Clock::time_point start_;
  std::uint64_t allocations_;
};

// Phases that go straight to the provider: each response asks for a tool until the budget ends
// the turn at a loop top.
class ProviderPhases final : public daemon::agent_loop::IterationPhases {
 public:
  explicit ProviderPhases(std::shared_ptr<providers::Provider> provider) : provider_(std::move(provider)) {
    model_.name = "m1";
    model_.provider = "test";
  }
  ProviderCost cost;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner>,
                                                                      TurnLoopFrame*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                 RequestPreparationContext*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<std::expected<ProviderStreamStart, daemon::agent_loop::TurnError>> start_provider_stream(
      std::shared_ptr<TurnRunner>, TurnLoopFrame*, RequestPreparationContext*) override {
    Measured measured(cost);
    core::Message user{core::Message::User{"hello", {}, {}, {}}};
    std::vector<core::Message> history{user};
    providers::TurnRequest request = providers::TurnRequest::make(std::move(history), model_, std::nullopt);
    auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
    auto stream = co_await provider_->stream_turn(std::move(shared));
    if (!stream) co_return std::unexpected(daemon::agent_loop::TurnError::provider(stream.error()));
    co_return ProviderStreamStart{ProviderStreamStart::Started{StartedProviderStream{std::move(*stream)}}};
  }
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                 StartedProviderStream* stream, StreamAccumulators*) override {
    Measured measured(cost);
    for (;;) {
      auto item = co_await stream->stream->next();
      if (!item) break;
    }
    stream->stream.reset();
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                              StreamAccumulators*) override {
    FinalizedResponse response;
    response.tool_calls.push_back(core::ContentBlock::ToolUse{"call", "read", {}, {}});
    co_return LoopControl{LoopControl::Proceed{std::move(response)}};
  }
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*, FinalizedResponse*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                                  FinalizedResponse*) override {
    co_return LoopControl{LoopControl::Return{daemon::agent_loop::TurnResult(daemon::agent_loop::TurnSuccess{})}};
  }

 private:
  std::shared_ptr<providers::Provider> provider_;
  config::ModelConfig model_;
};

rt::Task<void> drain(rt::mpsc::Receiver<core::DaemonEvent>* events) {
  for (;;) {
    std::optional<core::DaemonEvent> next = co_await events->recv();
    if (!next) co_return;
  }
}

void BM_TurnLoop(benchmark::State& state) {
  const auto iterations = static_cast<std::uint32_t>(state.range(0));
  ScratchDir scratch;
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(scratch.path / "sessions");
  if (!roots.create_v1_session(kId, {1700000000, 0})) throw std::runtime_error("session");
  daemon::state::AppStateArgs args;
  args.context = daemon::state::SessionContext{kId, scratch.path, "bench", base::Timestamp{1'700'000'000, 0}};
  args.sessions_root = scratch.path / "sessions";
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  auto built = daemon::state::new_with_context_and_routes(std::move(args));
  auto app = std::move(built.state);
  rt::mpsc::Receiver<core::DaemonEvent> events = std::move(built.event_receiver);

  config::TestProviderConfig provider_config;
  provider_config.default_.v = config::DefaultBehavior::Ignore{"Done."};
  std::shared_ptr<providers::Provider> provider = providers::TestProvider::make(provider_config).value();
  auto phases = std::make_shared<ProviderPhases>(provider);
  auto compaction = std::make_shared<const daemon::agent_loop::SessionCompaction>();
  auto environment = std::make_shared<const config::MapEnvironment>();

  rt::Runtime runtime({.worker_threads = 1});
  auto drainer = runtime.spawn(drain(&events));
  Clock::duration total{};
  std::uint64_t allocations = 0;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    auto runner = std::make_shared<TurnRunner>();
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.session_id = kId;
    runner->identity.sessions_root = app->sessions_dir();
    runner->identity.max_tool_turns = iterations;
    runner->session.app = app;
    runner->session.environment = environment;
    runner->session.phases = phases;
    daemon::turn_runner::attach_main_session_emitter(*runner, app);
    const std::uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
    const auto start = Clock::now();
    auto result = runtime.block_on(daemon::agent_loop::run_with_compaction_inner(runner, compaction));
    total += Clock::now() - start;
    allocations += g_allocations.load(std::memory_order_relaxed) - allocations_before;
    benchmark::DoNotOptimize(result);
    ++turns;
  }
  drainer.abort();
  const double per_turn_iterations = static_cast<double>(turns) * iterations;
  const auto loop_time = total - phases->cost.time;
  state.counters["loop_us_per_iteration"] =
      std::chrono::duration<double, std::micro>(loop_time).count() / per_turn_iterations;
  state.counters["provider_us_per_iteration"] =
      std::chrono::duration<double, std::micro>(phases->cost.time).count() / per_turn_iterations;
  state.counters["loop_allocations_per_iteration"] =
      static_cast<double>(allocations - phases->cost.allocations) / per_turn_iterations;
}
BENCHMARK(BM_TurnLoop)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

// One text-only turn through the phases from the preamble to completion over a real
// application state (session log on real disk), with the real provider attempt against the
// scripted test provider. The provider attempt (stream start and reading) is measured apart
// and left out of the turn figures; the request body is the one a Messages-dialect provider
// would send for the same request (the scripted provider sends none). The peak heap is the
// largest growth of the heap in use (operator new) during the first turn, attempt included.
#include <chrono>

#include <benchmark/benchmark.h>

#include "turn_session_bench.hpp"
#include "daemon/agent_loop/assistant_response/assistant_response.hpp"
#include "daemon/agent_loop/assistant_response/completion.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/turn_runner/request_preparation.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/test/test_provider.hpp"
#include "providers/testing/harness.hpp"

std::uint64_t ow_bench_allocations();
void ow_bench_heap_peak_begin();
std::uint64_t ow_bench_heap_peak_end();

namespace {

using namespace ow;
namespace agent_loop = daemon::agent_loop;
using agent_loop::LoopControl;
using agent_loop::PhaseResult;
using agent_loop::TurnLoopFrame;
using daemon::turn_runner::TurnRunner;
using Clock = std::chrono::steady_clock;

struct AttemptCost {
  Clock::duration time{};
  std::uint64_t allocations = 0;
  std::uint64_t body_bytes = 0;
};

class Measured {
 public:
  explicit Measured(AttemptCost& cost) : cost_(cost), start_(Clock::now()), allocations_(ow_bench_allocations()) {}
  ~Measured() {
    cost_.time += Clock::now() - start_;
    cost_.allocations += ow_bench_allocations() - allocations_;
  }

 private:
  AttemptCost& cost_;
  Clock::time_point start_;
  std::uint64_t allocations_;
};

class TextTurnPhases final : public agent_loop::IterationPhases {
 public:
  TextTurnPhases() {
    config::ProviderConfig entry = providers::testing::provider_entry(
        config::ApiType::Anthropic, "http://127.0.0.1:9",
        std::pair{std::string("sk-bench"), config::AuthFormat::anthropic_x_api_key});
    entry.name = "wire";
    auto made = providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {});
    if (made) wire_ = *made;
  }
  AttemptCost cost;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<TurnRunner>, TurnLoopFrame*) override {
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<TurnRunner> runner,
                                                                      TurnLoopFrame* frame) override {
    return agent_loop::iteration_preamble::run_pre_model_turn_hooks_and_queue_safe_point(std::move(runner), frame);
  }
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<TurnRunner> runner, TurnLoopFrame*,
                                                 daemon::turn_runner::RequestPreparationContext*) override {
    providers::TurnRequest request = providers::testing::user_turn(std::vector<std::string>{"say hello"});
    request.model = runner->model.model;
    if (wire_) cost.body_bytes = wire_->request_diagnostics(request).serialized_body_bytes.value_or(0);
    runner->attempt.installed_request = daemon::turn_runner::InstalledAttemptRequest{std::move(request), {}};
    co_return LoopControl{LoopControl::Continue{}};
  }
  rt::Task<std::expected<agent_loop::ProviderStreamStart, agent_loop::TurnError>> start_provider_stream(
      std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
      daemon::turn_runner::RequestPreparationContext* preparation) override {
    Measured measured(cost);
    co_return co_await agent_loop::start_provider_stream(std::move(runner), frame, preparation);
  }
  rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                 agent_loop::StartedProviderStream* stream,
                                                 agent_loop::StreamAccumulators* accumulators) override {
    Measured measured(cost);
    co_return co_await agent_loop::consume_provider_attempt(std::move(runner), frame, stream, accumulators);
  }
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<TurnRunner> runner,
                                                              TurnLoopFrame* frame,
                                                              agent_loop::StreamAccumulators* acc) override {
    return agent_loop::assistant_response::finalize_stream_and_assistant_message(std::move(runner), frame, acc);
  }
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<TurnRunner>, TurnLoopFrame*,
                                           agent_loop::FinalizedResponse*) override {
    co_return LoopControl{LoopControl::Return{agent_loop::TurnResult(agent_loop::TurnSuccess{})}};
  }
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                                  agent_loop::FinalizedResponse* response) override {
    return agent_loop::completion::complete_no_tool_response(std::move(runner), frame, response);
  }

 private:
  std::shared_ptr<providers::Provider> wire_;
};

void BM_TextOnlyTurn(benchmark::State& state) {
  bench::ScratchDir scratch("ow_response_bench");
  const core::SessionId id = *core::SessionId::parse("0k3a9z-reply");
  bench::Session session(scratch.path, id);
  config::TestProviderConfig provider_config;
  provider_config.default_.v = config::DefaultBehavior::Ignore{"Hello there."};
  std::shared_ptr<providers::Provider> provider = providers::TestProvider::make(provider_config).value();
  auto phases = std::make_shared<TextTurnPhases>();
  auto compaction = std::make_shared<const agent_loop::SessionCompaction>();
  auto environment = std::make_shared<const config::MapEnvironment>();
  config::ProviderConfig entry;
  entry.name = "test";
  entry.api_type = config::ApiType::Test;
  auto effective = std::make_shared<config::EffectiveConfig>();
  effective->config.providers.push_back(entry);

  rt::Runtime runtime({.worker_threads = 1});
  std::atomic<std::uint64_t> seen{0};
  auto drainer = runtime.spawn(bench::drain(&*session.events, &seen));
  Clock::duration total{};
  std::uint64_t allocations = 0;
  std::uint64_t peak_heap = 0;
  std::uint64_t turns = 0;
  for (auto _ : state) {
    auto runner = std::make_shared<TurnRunner>();
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.session_id = id;
    runner->identity.sessions_root = session.app->sessions_dir();
    runner->identity.max_tool_turns = 4;
    runner->session.app = session.app;
    runner->session.environment = environment;
    runner->session.config = effective;
    runner->session.phases = phases;
    runner->model.provider = provider;
    runner->model.model.name = "m1";
    runner->model.model.provider = "test";
    daemon::turn_runner::attach_main_session_emitter(*runner, session.app);
    const std::uint64_t before = ow_bench_allocations();
    ow_bench_heap_peak_begin();
    const auto start = Clock::now();
    auto result = runtime.block_on(agent_loop::run_with_compaction(runner, compaction));
    total += Clock::now() - start;
    const std::uint64_t turn_peak = ow_bench_heap_peak_end();
    if (turns == 0) peak_heap = turn_peak;
    allocations += ow_bench_allocations() - before;
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
    ++turns;
  }
  drainer.abort();
  const auto n = static_cast<double>(turns);
  state.counters["turn_us"] = std::chrono::duration<double, std::micro>(total - phases->cost.time).count() / n;
  state.counters["provider_attempt_us"] = std::chrono::duration<double, std::micro>(phases->cost.time).count() / n;
  state.counters["turn_allocations"] = static_cast<double>(allocations - phases->cost.allocations) / n;
  state.counters["request_body_bytes"] = static_cast<double>(phases->cost.body_bytes);
  // The first turn's, over a fresh session as in a one-prompt run: later turns of this loop
  // share a session whose history keeps growing.
  state.counters["turn_peak_heap_kib"] = static_cast<double>(peak_heap) / 1024.0;
}
BENCHMARK(BM_TextOnlyTurn)->Unit(benchmark::kMicrosecond);

}  // namespace

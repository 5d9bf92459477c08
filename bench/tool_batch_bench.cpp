// The three-call turn through the production phases: the scripted model asks for three
// shell_exec calls (printf hi, export FOO=1, printf %s "$FOO") and then answers with text.
// Counters: the daemon's own overhead per turn (wall time less the time inside the provider's
// stream and inside the shell tool, i.e. bash), and the request body bytes per provider request
// as the Messages dialect would serialise each request the turn sent.
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include "config/document/readers.hpp"
#include "daemon/agent_loop/phases/session_iteration_phases.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/test/test_provider.hpp"
#include "providers/testing/harness.hpp"
#include "turn_session_bench.hpp"

namespace {

using namespace ow;
using Clock = std::chrono::steady_clock;

constexpr const char* kScript = R"(
default: {ignore: {text: all three ran}}
rules:
  - matcher: {substring: run the commands}
    count: 1
    response:
      tool_use:
        calls:
          - [c1, shell_exec, {command: printf hi}]
          - [c2, shell_exec, {command: export FOO=1}]
          - [c3, shell_exec, {command: 'printf %s "$FOO"'}]
)";

struct Meter {
  std::atomic<std::int64_t> provider_ns{0};
  std::atomic<std::int64_t> tool_ns{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> body_bytes{0};
};

std::int64_t since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

class TimedStream final : public providers::TurnStream {
 public:
  TimedStream(providers::TurnStreamPtr inner, std::shared_ptr<Meter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}
  providers::Task<std::optional<providers::TurnStreamItem>> next() override {
    const auto start = Clock::now();
    std::optional<providers::TurnStreamItem> item = co_await inner_->next();
    meter_->provider_ns += since(start);
    co_return item;
  }

 private:
  providers::TurnStreamPtr inner_;
  std::shared_ptr<Meter> meter_;
};

class TimedProvider final : public providers::Provider {
 public:
  TimedProvider(std::shared_ptr<providers::Provider> inner, std::shared_ptr<providers::Provider> dialect,
                std::shared_ptr<Meter> meter)
      : inner_(std::move(inner)), dialect_(std::move(dialect)), meter_(std::move(meter)) {}
  providers::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(
      std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    ++meter_->requests;
    meter_->body_bytes += dialect_->request_diagnostics(request).serialized_body_bytes.value_or(0);
    const auto start = Clock::now();
    auto stream = co_await inner_->stream_turn(shared);
    meter_->provider_ns += since(start);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    providers::TurnStreamPtr timed = std::make_unique<TimedStream>(std::move(*stream), meter_);
    co_return timed;
  }

 private:
  std::shared_ptr<providers::Provider> inner_;
  std::shared_ptr<providers::Provider> dialect_;
  std::shared_ptr<Meter> meter_;
};

// The real shell_exec with the time spent in its execute (the bash run) counted.
class TimedShell final : public core::Tool {
 public:
  TimedShell(std::shared_ptr<core::Tool> inner, std::shared_ptr<Meter> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}
  rt::Task<core::ToolDefinition> definition() const override { return inner_->definition(); }
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override {
    const auto start = Clock::now();
    core::ToolOutput output = co_await inner_->execute(std::move(input), context);
    meter_->tool_ns += since(start);
    co_return output;
  }
  std::optional<std::uint64_t> default_timeout_seconds() const override { return inner_->default_timeout_seconds(); }
  bool supports_manual_backgrounding() const override { return inner_->supports_manual_backgrounding(); }
  core::ToolCancellationMode cancellation_mode() const override { return inner_->cancellation_mode(); }
  bool is_read_only() const override { return inner_->is_read_only(); }

 private:
  std::shared_ptr<core::Tool> inner_;
  std::shared_ptr<Meter> meter_;
};

config::TestProviderConfig script() {
  auto doc = config::parse_yaml(kScript);
  if (!doc) throw std::runtime_error("script yaml");
  auto parsed = config::read_document<config::TestProviderConfig>(*doc);
  if (!parsed) throw std::runtime_error("script");
  return *parsed;
}

void BM_ThreeShellCallTurn(benchmark::State& state) {
  bench::ScratchDir dir("ow_tool_batch_bench");
  rt::Runtime runtime({.worker_threads = 2});
  auto meter = std::make_shared<Meter>();
  auto dialect = *providers::anthropic::AnthropicGenericProvider::new_with_roots(
      providers::testing::provider_entry(config::ApiType::Anthropic, "http://127.0.0.1:9/v1",
                                         std::pair{std::string("sk-bench"), config::AuthFormat::anthropic_x_api_key}),
      nullptr, {});
  config::ProviderConfig entry;
  entry.name = "scripted";
  entry.api_type = config::ApiType::Test;
  config::EffectiveConfig effective;
  effective.config.providers.push_back(entry);
  auto config = std::make_shared<const config::EffectiveConfig>(std::move(effective));
  const config::TestProviderConfig rules = script();
  std::int64_t wall_ns = 0;
  std::uint64_t turns = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::Session session(dir.path / std::to_string(n), core::SessionId::random());
    ++n;
    std::atomic<std::uint64_t> seen{0};
    runtime.spawn(bench::drain(&*session.events, &seen), "drain");
    auto& app = session.app;
    daemon::services::FacetDefinition facet;
    facet.name = "execute";
    facet.effective_tools = {"shell_exec"};
    app->services.facet_registry.exchange(std::make_shared<const daemon::services::InMemoryFacetRegistry>(
        std::vector<daemon::services::FacetDefinition>{std::move(facet)}));
    core::ToolMap tools;
    auto shell = std::make_shared<daemon::shell_exec::ShellExecTool>(
        app->sessions_dir(), app->session_id(), daemon::shell_process::ShellBehavior::from_process_env());
    tools.emplace("shell_exec", std::make_shared<TimedShell>(shell, meter));
    app->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(std::move(tools)));
    app->permission_state.permission_monitor->store(core::PermissionMonitor{core::PermissionMonitor::Bypass{}});
    app->session.shell_env.with([](core::SessionShellEnv& env) {
      env.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    });
    app->models.config.exchange(config);
    auto& runner = session.runner;
    runner->identity.project_dir = dir.path / std::to_string(n - 1);
    runner->identity.max_tool_turns = 10;
    runner->session.config = config;
    runner->session.phases = daemon::agent_loop::phases::session_iteration_phases();
    runner->model.model.name = "m-1";
    runner->model.model.provider_name = "m-1";
    runner->model.model.provider = "scripted";
    runner->model.provider = std::make_shared<TimedProvider>(*providers::TestProvider::make(rules), dialect, meter);
    rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
    shutdown.mark_unchanged();
    runner->signals.shutdown = std::move(shutdown);
    core::Message user{core::Message::User{"run the commands", runner->identity.prompt_id, core::MessageUserKind::human,
                                           base::now_utc()}};
    if (!runtime.block_on(daemon::agent_loop::turn_runner_impl::append_message(runner, std::move(user))))
      throw std::runtime_error("prompt");
    const std::int64_t provider_before = meter->provider_ns;
    const std::int64_t tool_before = meter->tool_ns;
    state.ResumeTiming();
    const auto start = Clock::now();
    auto result = runtime.block_on(daemon::agent_loop::run_with_compaction(
        runner, std::make_shared<daemon::agent_loop::FailClosedCompaction>()));
    const std::int64_t elapsed = since(start);
    state.PauseTiming();
    if (!result) throw std::runtime_error("turn failed");
    wall_ns += elapsed - (meter->provider_ns - provider_before) - (meter->tool_ns - tool_before);
    ++turns;
    state.ResumeTiming();
  }
  const double per_turn_us = turns ? static_cast<double>(wall_ns) / 1000.0 / static_cast<double>(turns) : 0;
  state.counters["daemon_overhead_us"] = per_turn_us;
  state.counters["request_body_bytes"] =
      meter->requests ? static_cast<double>(meter->body_bytes) / static_cast<double>(meter->requests) : 0;
  state.counters["provider_requests_per_turn"] =
      turns ? static_cast<double>(meter->requests) / static_cast<double>(turns) : 0;
}
BENCHMARK(BM_ThreeShellCallTurn)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// Hook dispatch: one trivial bash hook from dispatch to parsed output (p50 and p99 of single
// dispatches), and the cost per tool call (the awaited pre_tool_use and the fire-and-forget
// post_tool_use) of a hooks.json whose entries match nothing, against the empty dispatcher.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "rt/rt.hpp"

namespace ow {
namespace {

using namespace daemon::hooks;

DispatchEnv bench_env() {
  DispatchEnv env;
  env.bash_path = "/bin/bash";
  env.project_dir = "/tmp";
  env.session_id = "0k3a9z-amber";
  return env;
}

boost::json::value tool_input() {
  return boost::json::object{{"prompt_id", "018f0000-0000-7000-8000-000000000000"}, {"tool_name", "shell_exec"},
                             {"call_id", "c1"}, {"input", boost::json::object{{"command", "ls"}}}};
}

void BM_TrivialBashHookDispatch(benchmark::State& state) {
  rt::Runtime runtime;
  auto dispatcher = HookDispatcher::with_entries({HookEntry{"t", "pre_tool_use", std::nullopt, HandlerKind::bash, "exit 0"}});
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto results = runtime.block_on(dispatcher->dispatch("pre_tool_use", tool_input(), bench_env()));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(results);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_TrivialBashHookDispatch)->Iterations(300)->Unit(benchmark::kMillisecond);

// Seventeen entries, one per event, none of whose matchers accepts what a tool call raises.
std::shared_ptr<HookDispatcher> matching_nothing() {
  std::vector<HookEntry> entries;
  const EventRegistry registry = EventRegistry::builtin();
  for (const auto& event : registry.builtin_event_names())
    entries.push_back(HookEntry{"never-" + event, event, "no-such-tool-*", HandlerKind::bash, "exit 2"});
  return HookDispatcher::with_entries(std::move(entries));
}

void tool_call_hooks(benchmark::State& state, std::shared_ptr<HookDispatcher> dispatcher) {
  rt::Runtime runtime;
  for (auto _ : state) {
    runtime.block_on([](std::shared_ptr<HookDispatcher> d) -> rt::Task<void> {
      auto results = co_await d->dispatch("pre_tool_use", tool_input(), bench_env());
      benchmark::DoNotOptimize(results);
      d->dispatch_fire_and_forget("post_tool_use", tool_input(), bench_env());
    }(dispatcher));
  }
}
void BM_ToolCallHooksEmptyDispatcher(benchmark::State& state) { tool_call_hooks(state, HookDispatcher::empty()); }
void BM_ToolCallHooksMatchingNothing(benchmark::State& state) { tool_call_hooks(state, matching_nothing()); }
BENCHMARK(BM_ToolCallHooksEmptyDispatcher)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallHooksMatchingNothing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow

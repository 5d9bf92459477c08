// The cost of one command sent to the prompt-cache warming supervisor, as a turn runner pays it
// on every provider attempt: to a live supervisor that drains its channel on another thread,
// and to the disabled handle a daemon holds before start-up.
#include <benchmark/benchmark.h>

#include "daemon/cache_warming/supervisor.hpp"
#include "rt/rt.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;
using daemon::cache_warming::WarmCommand;
using daemon::cache_warming::WarmScope;
using daemon::cache_warming::WarmSupervisorHandle;

void BM_SendToLiveSupervisor(benchmark::State& state) {
  rt::Runtime runtime(rt::RuntimeOptions{rt::RuntimeFlavor::multi_thread, 2});
  WarmSupervisorHandle handle = WarmSupervisorHandle::create();
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(16);
  daemon::cache_warming::CacheWarmingRuntimeConfig config;
  config.policy = config::CacheWarmingPolicy::always;
  daemon::cache_warming::WarmSupervisorInputs inputs{*handle.take_receiver(), config, runtime.clock_ptr(), nullptr,
                                                     events};
  rt::JoinHandle<void> supervisor = runtime.spawn(daemon::cache_warming::run_warm_supervisor(std::move(inputs)));
  const WarmScope scope = WarmScope::subagent("brisk-otter");
  for (auto _ : state) handle.send(WarmCommand{WarmCommand::AttemptEnded{scope}});
  handle.send(WarmCommand{WarmCommand::Shutdown{}});
  supervisor.state()->wait_blocking();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToLiveSupervisor);

void BM_SendToDisabledHandle(benchmark::State& state) {
  WarmSupervisorHandle handle = WarmSupervisorHandle::disabled();
  const WarmScope scope = WarmScope::main();
  for (auto _ : state) handle.send(WarmCommand{WarmCommand::AttemptEnded{scope}});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendToDisabledHandle);

}  // namespace

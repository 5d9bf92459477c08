// A blocking plugin hook call through the plugin's lane (`pre_tool_use` of the C test guest)
// against the same guest work called directly on the instance manager: the difference is what
// the lane adds in front of every tool call.
#include <benchmark/benchmark.h>


#include "extensions/plugin_packing.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"
#include "rt/rt.hpp"
#include "extensions/test_guests.hpp"

namespace {

using namespace ow;
using namespace ow::extensions;
using namespace std::chrono_literals;

const std::string kInput = R"({"tool_name":"file_read","tool_input":{"path":"a.txt"}})";

struct Loaded {
  rt::Runtime runtime;
  std::shared_ptr<PluginInstanceManager> manager;
  std::shared_ptr<PluginHookScheduler> scheduler;
  Loaded() {
    const std::string module = extensions::testing::guest_wasm("hook_guest");
    auto declarations = PluginDeclarations::parse(R"({"name":"guard","version":"1.0.0","description":"d"})");
    auto package = parse_plugin_package_v1(*pack_plugin(module, *declarations, {}));
    manager = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
    std::vector<PluginLoadSpec> specs;
    specs.push_back(PluginLoadSpec{std::move(*package), std::nullopt, {}});
    auto prepared = runtime.block_on(manager->reload(std::move(specs)));
    if (!prepared.failures.empty() || !manager->commit_prepared(*prepared.manager)) std::abort();
    scheduler = std::make_shared<PluginHookScheduler>(manager, PluginHookSchedulerConfig{100, 30s}, nullptr);
    auto validated = scheduler->validate_plugin_hooks("guard", {"pre_tool_use"});
    if (!validated) std::abort();
    scheduler->register_validated(std::move(*validated));
  }
};

Loaded& loaded() {
  static Loaded instance;
  return instance;
}

void BM_DirectGuestCall(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) {
    auto out = l.runtime.block_on(invoke_hook_export(l.manager, "guard", "direct_pre_tool_use", kInput, 30s));
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DirectGuestCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LaneBlockingCall(benchmark::State& state) {
  Loaded& l = loaded();
  for (auto _ : state) {
    auto out = l.runtime.block_on(l.scheduler->execute("guard", "pre_tool_use", kInput));
    if (!out) state.SkipWithError(out.error().display().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LaneBlockingCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

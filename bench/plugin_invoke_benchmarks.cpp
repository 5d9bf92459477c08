// Plugin calls: an empty `invoke` round trip (supervisor, blocking pool, result), a plugin tool
// call through the tool registry's adapter with a 1 KiB input, and the guest's own work for
// that input called directly on the instance, so the tool's overhead is the difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/json/parse.hpp>

#include "extensions/plugin_invocation.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/plugin_tool.hpp"
#include "rt/rt.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

struct Loaded {
  rt::Runtime runtime;
  std::shared_ptr<PluginInstanceManager> manager = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
  Loaded() {
    const std::string bytes = extensions::testing::guest_wasm("notes_guest");
    auto declarations = PluginDeclarations::parse(R"({"name":"notes","version":"1.0.0","description":"d"})");
    auto packed = pack_plugin(bytes, *declarations, {});
    auto package = parse_plugin_package_v1(*packed);
    std::vector<PluginLoadSpec> specs;
    specs.push_back(PluginLoadSpec{std::move(*package), std::nullopt, {}});
    auto prepared = runtime.block_on(manager->reload(std::move(specs)));
    (void)manager->commit_prepared(*prepared.manager);
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

rt::Task<bool> round_trip(std::shared_ptr<PluginInstanceManager> manager, std::string input) {
  auto receipt = manager->invoke({"notes", "reply", std::move(input), std::nullopt, std::nullopt, nullptr});
  if (!receipt) co_return false;
  auto waiting = receipt->wait();
  auto result = co_await std::move(waiting);
  co_return result.has_value();
}

rt::Task<bool> tool_call(std::shared_ptr<const core::Tool> tool, boost::json::value input) {
  core::ToolContext context({}, {}, nullptr, "s", "a");
  auto executing = tool->execute(std::move(input), context);
  core::ToolOutput output = co_await std::move(executing);
  co_return !output.is_error;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& once) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) state.SkipWithError("call failed");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, micros);
}

void BM_PluginInvokeEmptyRoundTrip(benchmark::State& state) {
  Loaded& l = loaded();
  timed(state, [&] { return l.runtime.block_on(round_trip(l.manager, "")); });
}
BENCHMARK(BM_PluginInvokeEmptyRoundTrip)->UseRealTime();

std::string kibibyte_envelope() {
  return R"({"ok":true,"data":")" + std::string(1024 - 22, 'n') + R"("})";
}

void BM_PluginToolCallOneKibibyte(benchmark::State& state) {
  Loaded& l = loaded();
  auto tool = std::make_shared<const PluginTool>(core::PluginNameV1::make("notes").value(),
                                                 core::PluginToolNameV1::make("reply").value(), "Reply",
                                                 boost::json::parse(R"({"type":"object"})"), l.manager);
  const boost::json::value input = boost::json::parse(kibibyte_envelope());
  timed(state, [&] { return l.runtime.block_on(tool_call(tool, input)); });
}
BENCHMARK(BM_PluginToolCallOneKibibyte)->UseRealTime();

void BM_PluginGuestWorkOneKibibyte(benchmark::State& state) {
  Loaded& l = loaded();
  auto slot = l.manager->slots()->at("notes");
  const std::string input = kibibyte_envelope();
  timed(state, [&] { return slot->instance->call("reply", input).has_value(); });
}
BENCHMARK(BM_PluginGuestWorkOneKibibyte)->UseRealTime();

}  // namespace
}  // namespace ow::extensions

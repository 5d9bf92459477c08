// The plugins' WebAssembly engine on its own: the cost of an empty plugin call, the
// interpreter's speed on a counting loop with the fuel slices and without them (one run of the
// whole budget), compiling a module of 1 MiB and making an instance from the compiled form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <tuple>
#include <string>
#include <vector>

#include "extensions/plugin_extism.hpp"
#include "extensions/wasm/wasm_engine.hpp"

namespace {

using namespace ow::extensions;

void leb(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

void section(std::string& module, std::uint8_t id, const std::string& body) {
  module.push_back(static_cast<char>(id));
  leb(module, body.size());
  module += body;
}

// Exports "empty" () -> i32, "count" (i64) -> i64 and, with `padding` bytes of straight-line code
// in "big", a module of about that size.
std::string make_module(std::size_t padding) {
  std::string m("\0asm\1\0\0\0", 8);
  section(m, 1, std::string("\x02\x60\x00\x01\x7f\x60\x01\x7e\x01\x7e", 10));  // () -> i32, (i64) -> i64
  section(m, 3, std::string("\x03\x00\x01\x00", 4));
  section(m, 5, std::string("\x01\x00\x01", 3));  // one memory of 1 page
  std::string exports("\x04", 1);
  for (auto [name, kind, index] : {std::tuple{"empty", 0, 0}, {"count", 0, 1}, {"big", 0, 2}, {"memory", 2, 0}}) {
    leb(exports, std::string(name).size());
    exports += name;
    exports.push_back(static_cast<char>(kind));
    leb(exports, index);
  }
  section(m, 7, exports);
  std::string code;
  leb(code, 3);
  const std::string empty("\x00\x41\x00\x0b", 4);
  leb(code, empty.size());
  code += empty;
  // count: local i64 i; loop { if n == 0 break; n--; i++ } return i
  static constexpr char kCount[] =
      "\x01\x01\x7e"                  // one local i64
      "\x02\x40\x03\x40"              // block loop
      "\x20\x00\x50\x0d\x01"          // local.get n; i64.eqz; br_if 1
      "\x20\x00\x42\x01\x7d\x21\x00"  // n = n - 1
      "\x20\x01\x42\x01\x7c\x21\x01"  // i = i + 1
      "\x0c\x00\x0b\x0b"              // br 0; end; end
      "\x20\x01\x0b";                 // local.get i; end
  const std::string count(kCount, sizeof kCount - 1);
  leb(code, count.size());
  code += count;
  std::string big("\x00", 1);
  for (std::size_t i = 0; i < padding / 3; ++i) big += std::string("\x41\x01\x1a", 3);  // i32.const 1; drop
  big += std::string("\x41\x00\x0b", 3);
  leb(code, big.size());
  code += big;
  section(m, 10, code);
  return m;
}

std::shared_ptr<const wasm::CompiledModule> compile_or_die(const std::string& bytes, wasm::Limits limits) {
  auto r = wasm::compile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), limits);
  if (!r.module) std::abort();
  return r.module;
}

wasm::ImportResolver none() {
  return [](const std::string&, const std::string&, const wasm::Signature&) -> std::optional<wasm::HostFunction> {
    return std::nullopt;
  };
}

void BM_EmptyPluginCall(benchmark::State& state) {
  auto compiled = compile_plugin_wasm(make_module(0), PluginModuleSpec{"bench", {}, {}});
  auto instance = PluginInstance::create(*compiled);
  if (!instance) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize((*instance)->call("empty", ""));
}
BENCHMARK(BM_EmptyPluginCall)->Unit(benchmark::kMicrosecond);

void count_loop(benchmark::State& state, std::uint32_t slice) {
  wasm::Limits limits;
  limits.slice = slice;
  auto instance = wasm::instantiate(compile_or_die(make_module(0), limits), none());
  if (!instance.instance) std::abort();
  const std::int64_t iterations = 20'000'000;
  for (auto _ : state) {
    auto outcome = instance.instance->call("count", {wasm::Value::from_i64(iterations)});
    if (!outcome.ok()) state.SkipWithError(outcome.message.c_str());
  }
  state.counters["iterations_per_s"] =
      benchmark::Counter(static_cast<double>(iterations) * state.iterations(), benchmark::Counter::kIsRate);
}
void BM_CountingLoopWithFuelSlices(benchmark::State& state) { count_loop(state, 100'000); }
void BM_CountingLoopInOneRun(benchmark::State& state) { count_loop(state, 2'000'000'000); }
BENCHMARK(BM_CountingLoopWithFuelSlices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingLoopInOneRun)->Unit(benchmark::kMillisecond);

void BM_Compile1MiBModule(benchmark::State& state) {
  const std::string bytes = make_module(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(compile_or_die(bytes, wasm::Limits{}));
  state.counters["module_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Compile1MiBModule)->Unit(benchmark::kMillisecond);

void BM_InstantiateFromCompiled1MiBModule(benchmark::State& state) {
  auto compiled = compile_plugin_wasm(make_module(1 << 20), PluginModuleSpec{"bench", {}, {}});
  if (!compiled) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(PluginInstance::create(*compiled));
}
BENCHMARK(BM_InstantiateFromCompiled1MiBModule)->Unit(benchmark::kMillisecond);

}  // namespace

#include "extensions/wasm/wasm_engine.hpp"
#include "extensions/test_guests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ow::extensions::wasm {
namespace {

using ow::extensions::testing::guest_wasm;

std::shared_ptr<const CompiledModule> compiled(const std::string& stem, Limits limits = {}) {
  const std::string bytes = guest_wasm(stem);
  CompileResult result = compile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), limits);
  EXPECT_TRUE(result.module) << stem << ": " << result.error;
  return result.module;
}

ImportResolver no_imports() {
  return [](const std::string&, const std::string&, const Signature&) -> std::optional<HostFunction> {
    return std::nullopt;
  };
}

std::unique_ptr<Instance> engine_instance(Limits limits = {}) {
  InstantiateResult result = instantiate(compiled("engine", limits), no_imports());
  EXPECT_TRUE(result.instance) << result.error;
  return std::move(result.instance);
}

TEST(WasmEngine, InterpreterInternalsReachable) { EXPECT_TRUE(interpreter_internals_ok()); }

TEST(WasmEngine, SpinLoopStopsWhenCancelledFromAnotherThread) {
  auto instance = engine_instance();
  auto handle = instance->cancel_handle();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handle->cancel();
  });
  CallOutcome outcome = instance->call("spin", {});
  canceller.join();
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::cancelled);
  // The flag is cleared once the call ends: the next call runs normally.
  EXPECT_TRUE(instance->call("empty", {}).ok());
}

TEST(WasmEngine, CancelRaisedBeforeTheCallStillStopsIt) {
  auto instance = engine_instance();
  instance->cancel_handle()->cancel();
  EXPECT_EQ(instance->call("spin", {}).kind, CallOutcome::Kind::cancelled);
  EXPECT_FALSE(instance->cancel_handle()->raised());
}

TEST(WasmEngine, FuelRunsOutAndIsFullAgainAtTheNextCall) {
  Limits limits;
  limits.fuel = 1'000'000;
  auto instance = engine_instance(limits);
  CallOutcome spun = instance->call("spin", {});
  EXPECT_EQ(spun.kind, CallOutcome::Kind::fuel_exhausted);
  // Well under twenty instructions an iteration: 20,000 iterations fit in the budget, which is
  // whole again at each call.
  for (int round = 0; round < 3; ++round) {
    CallOutcome counted = instance->call("count", {Value::from_i64(20'000)});
    ASSERT_TRUE(counted.ok()) << counted.message;
    EXPECT_EQ(counted.results.at(0).as_i64(), 20'000);
  }
  EXPECT_EQ(instance->call("count", {Value::from_i64(1'000'000)}).kind, CallOutcome::Kind::fuel_exhausted);
}

TEST(WasmEngine, MemoryGrowthIsCappedAtTheLimit) {
  auto instance = engine_instance();
  CallOutcome too_much = instance->call("grow", {Value::from_i32(1500)});
  ASSERT_TRUE(too_much.ok());
  EXPECT_EQ(too_much.results.at(0).as_i32(), -1);
  CallOutcome fits = instance->call("grow", {Value::from_i32(1000)});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.results.at(0).as_i32(), 1);
  EXPECT_EQ(instance->memory_pages(), 1001u);
}

TEST(WasmEngine, RecursionToTheCallDepthReturns) {
  auto instance = engine_instance();
  CallOutcome deep = instance->call("depth", {Value::from_i32(5000)});
  ASSERT_TRUE(deep.ok()) << deep.message;
  EXPECT_EQ(deep.results.at(0).as_i32(), 5000);
  // Far beyond the reserve the interpreter traps instead of overrunning.
  EXPECT_EQ(instance->call("depth", {Value::from_i32(100'000)}).kind, CallOutcome::Kind::trapped);
  EXPECT_TRUE(instance->call("depth", {Value::from_i32(10)}).ok());
}

TEST(WasmEngine, InstantiationRefusals) {
  struct Row {
    const char* stem;
    const char* error_part;
  };
  const Row rows[] = {
      {"big_memory", "memory minimum of 2000 pages is above the limit of 1024 pages"},
      {"ungranted_import", "unknown import: extism:host/user.ostrawind_plugin_shell_exec"},
  };
  for (const Row& row : rows) {
    InstantiateResult result = instantiate(compiled(row.stem), no_imports());
    EXPECT_FALSE(result.instance) << row.stem;
    EXPECT_NE(result.error.find(row.error_part), std::string::npos) << row.stem << ": " << result.error;
  }
}

TEST(WasmEngine, ImportWithTheWrongSignatureIsRefused) {
  ImportResolver wrong = [](const std::string&, const std::string&, const Signature&) -> std::optional<HostFunction> {
    return HostFunction{Signature{{ValType::i32}, {}}, [](HostCall&) -> std::optional<HostTrap> { return std::nullopt; }};
  };
  InstantiateResult result = instantiate(compiled("ungranted_import"), wrong);
  EXPECT_FALSE(result.instance);
  EXPECT_NE(result.error.find("incompatible import type"), std::string::npos) << result.error;
}

TEST(WasmEngine, HostTrapWithExitCodeEndsTheCall) {
  ImportResolver exit_only = [](const std::string& module, const std::string& name,
                                const Signature&) -> std::optional<HostFunction> {
    if (module != "wasi_snapshot_preview1" || name != "proc_exit") return std::nullopt;
    return HostFunction{Signature{{ValType::i32}, {}}, [](HostCall& call) -> std::optional<HostTrap> {
                          const int code = call.params.at(0).as_i32();
                          return HostTrap{"exit with code " + std::to_string(code), code};
                        }};
  };
  InstantiateResult result = instantiate(compiled("proc_exit"), exit_only);
  ASSERT_TRUE(result.instance) << result.error;
  CallOutcome outcome = result.instance->call("run", {});
  EXPECT_EQ(outcome.kind, CallOutcome::Kind::exited);
  EXPECT_EQ(outcome.exit_code, 3);
}

TEST(WasmEngine, CompileRefusesGarbageAndInstancesAreIndependent) {
  const std::uint8_t junk[] = {0x00, 0x61, 0x73, 0x6d, 0x02, 0x00};
  CompileResult bad = compile(junk, sizeof junk, Limits{});
  EXPECT_FALSE(bad.module);
  EXPECT_FALSE(bad.error.empty());

  auto module = compiled("engine");
  auto a = instantiate(module, no_imports());
  auto b = instantiate(module, no_imports());
  ASSERT_TRUE(a.instance && b.instance);
  ASSERT_TRUE(a.instance->call("grow", {Value::from_i32(3)}).ok());
  EXPECT_EQ(a.instance->memory_pages(), 4u);
  EXPECT_EQ(b.instance->memory_pages(), 1u);
  EXPECT_TRUE(a.instance->export_exists("spin"));
  EXPECT_FALSE(a.instance->export_exists("memory"));
  EXPECT_FALSE(a.instance->export_exists("absent"));
}

}  // namespace
}  // namespace ow::extensions::wasm

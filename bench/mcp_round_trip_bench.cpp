// One echo tools/call through the MCP tool adapter to the real server-everything over stdio
// (tests/peers, started with node): the adapter's status and transport locks, the JSON-RPC
// framing both ways and the result mapping. Reports p50 and p99 of the round trip in
// microseconds. Run: build/bench/ow_mcp_round_trip_bench (after npm ci --prefix tests/peers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <boost/json/parse.hpp>

#include "mcp/connect.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;

void BM_McpEchoRoundTrip(benchmark::State& state) {
  const fs::path entry = fs::path(OW_SOURCE_DIR) / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(entry)) {
    state.SkipWithError("server-everything is not installed: npm ci --prefix tests/peers");
    return;
  }
  rt::Runtime runtime;
  const fs::path dir = fs::temp_directory_path() / "ow-mcp-bench";
  fs::create_directories(dir);
  config::McpServerConfig config;
  config.transport.v = config::McpStdioTransport{.command = "node", .args = {entry.string(), "stdio"}, .log_stderr = false};
  auto handle = mcp::placeholder_disconnected("ev", config, dir);
  auto outcome = runtime.block_on(mcp::manual_reconnect(handle, nullptr, nullptr));
  if (outcome.kind != mcp::ManualReconnectOutcome::Kind::connected) {
    state.SkipWithError(("server-everything did not connect: " + outcome.reason).c_str());
    return;
  }
  std::shared_ptr<core::Tool> echo;
  for (auto& [name, adapter] : mcp::make_tool_adapters_with_names(handle))
    if (name == "mcp__ev__echo") echo = adapter;
  core::ToolContext context(dir, {}, nullptr, "bench", "main");
  const boost::json::value input = boost::json::parse(R"({"message":"ping"})");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    core::ToolOutput output = runtime.block_on(echo->execute(input, context));
    const auto took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(output);
    if (output.is_error) {
      state.SkipWithError("the echo call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  runtime.block_on(handle->shutdown());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_McpEchoRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

// One echo tools/call through the MCP tool adapter to the real server-everything (tests/peers,
// started with node), over stdio and over streamable HTTP on a loopback port: the adapter's
// status and transport locks, the JSON-RPC framing both ways (for HTTP one POST and its answer
// per call) and the result mapping. Reports p50 and p99 of the round trip in microseconds.
// Run: build/bench/ow_mcp_round_trip_bench (after npm ci --prefix tests/peers).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "mcp/connect.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ow;

const fs::path kEverything =
    fs::path(OW_SOURCE_DIR) / "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

void echo_round_trips(benchmark::State& state, const config::McpServerConfig& config) {
  rt::Runtime runtime;
  const fs::path dir = fs::temp_directory_path() / "ow-mcp-bench";
  fs::create_directories(dir);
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

void BM_McpEchoRoundTrip(benchmark::State& state) {
  if (!fs::exists(kEverything)) {
    state.SkipWithError("server-everything is not installed: npm ci --prefix tests/peers");
    return;
  }
  config::McpServerConfig config;
  config.transport.v = config::McpStdioTransport{.command = "node", .args = {kEverything.string(), "stdio"}, .log_stderr = false};
  echo_round_trips(state, config);
}

// A loopback port nothing listens on.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void BM_McpEchoRoundTripHttp(benchmark::State& state) {
  if (!fs::exists(kEverything)) {
    state.SkipWithError("server-everything is not installed: npm ci --prefix tests/peers");
    return;
  }
  const int port = free_port();
  const pid_t server = ::fork();
  if (server == 0) {
    ::setenv("PORT", std::to_string(port).c_str(), 1);
    // The server logs every request; keep the benchmark's table readable.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("node", "node", kEverything.c_str(), "streamableHttp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1000 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  config::McpServerConfig config;
  config.transport.v = config::McpHttpTransport{.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
  echo_round_trips(state, config);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}
BENCHMARK(BM_McpEchoRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpEchoRoundTripHttp)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

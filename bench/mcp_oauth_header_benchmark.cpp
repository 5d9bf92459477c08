// One authorization header build of an OAuth MCP server with a valid stored token, against the
// fixture server on loopback (tests/peers/oauth_mcp_server.py): the three discovery requests,
// the file reads and the lock. Reports the median as p50_ms.
//
//   build/bench/ow_mcp_oauth_header_bench
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "mcp/oauth/header.hpp"
#include "mcp/oauth/test_support.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ow;

rt::Task<std::expected<std::string, mcp::oauth::McpOAuthError>> build_header(config::McpServerConfig config) {
  auto building = mcp::oauth::oauth_authorization_header("fixture", std::move(config));
  auto header = co_await std::move(building);
  co_return header;
}

void BM_OAuthHeaderBuild(benchmark::State& state) {
  base::TempDir dir;
  ::setenv("OSTRAWIND_DATA_PATH", (dir.path() / "data").c_str(), 1);
  std::vector<std::string> args = {"python3", std::string(OW_SOURCE_DIR) + "/tests/peers/oauth_mcp_server.py",
                                   "--port-file", (dir.path() / "port").string(), "--log", (dir.path() / "log").string(),
                                   "--token", "tok-alice=alice"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ);
  for (int i = 0; i < 1500 && !fs::exists(dir.path() / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string url = "http://127.0.0.1:" + mcp::oauth::testing::slurp(dir.path() / "port") + "/mcp";
  const fs::path key_dir = dir.path() / "data" / "auth" / "mcp" / "fixture";
  mcp::oauth::testing::spit(key_dir / "client.json",
                            R"({"client_id":"c","client_secret":null,"scopes":["mcp.tools"],"redirect_uri":"http://127.0.0.1:1/cb"})");
  boost::json::object record{{"client_id", "c"},
                             {"token_response", {{"access_token", "tok-alice"}, {"token_type", "Bearer"}, {"expires_in", 3600}}},
                             {"granted_scopes", boost::json::array{"mcp.tools"}},
                             {"token_received_at", static_cast<std::int64_t>(std::time(nullptr))},
                             {"resource", url}};
  mcp::oauth::testing::spit(key_dir / "credentials.json", boost::json::serialize(record));

  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-bench"});
  const auto config = mcp::oauth::testing::oauth_server(url);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto header = runtime.block_on(build_header(config));
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!header) {
      state.SkipWithError(header.error().display().c_str());
      break;
    }
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::unsetenv("OSTRAWIND_DATA_PATH");
}
BENCHMARK(BM_OAuthHeaderBuild)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

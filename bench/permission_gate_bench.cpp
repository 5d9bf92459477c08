// The permission gate on its common path: no built-in protection hit and a monitor that allows
// under the session seed, for a file read inside the project (one filesystem classification on
// the blocking pool) and for one shell line of five seed-allowed commands (its redirect
// resolution on the blocking pool). Per-call latency is reported as p50/p99 counters (µs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <boost/json/parse.hpp>

#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "turn_session_bench.hpp"

namespace ow::bench {
namespace {

using daemon::agent_loop::permission_gate::PermissionGateCall;
using daemon::agent_loop::permission_gate::PermissionGateOutcome;
using daemon::agent_loop::permission_gate::PermissionNotice;

struct GateBench {
  GateBench() : dir("ow_gate_bench"), session(dir.path, core::SessionId::random()) {
    fs::create_directories(dir.path / "src");
    std::ofstream(dir.path / "src/main.rs") << "fn main() {}\n";
    std::ofstream(dir.path / "README.md") << "readme\n";
    auto seed = daemon::permissions::session_seed_permission_config(dir.path, dir.path / "plans");
    auto store = daemon::permissions::PermissionStoreSnapshot::new_with_seed(std::nullopt, seed);
    if (!store) throw std::runtime_error(store.error().display());
    auto published = store->published_state();
    if (!published) throw std::runtime_error(published.error().display());
    session.app->permission_state.permission_store->set(std::move(*store));
    session.app->publish_permission_state(std::move(*published));
    session.runner->identity.project_dir = dir.path;
  }

  void run(benchmark::State& state, const std::string& tool, const std::string& input_text) {
    const boost::json::value input = boost::json::parse(input_text);
    std::vector<double> micros;
    micros.reserve(1 << 14);
    for (auto _ : state) {
      std::vector<core::ToolResult> results;
      std::vector<PermissionNotice> notices;
      PermissionGateCall call{"call-1", tool, input};
      std::vector<core::ContentBlock::ToolUse> uses{core::ContentBlock::ToolUse{"call-1", tool, input, std::nullopt}};
      const auto start = std::chrono::steady_clock::now();
      PermissionGateOutcome outcome = runtime.block_on(daemon::agent_loop::permission_gate::resolve_permission_and_classifier(
          session.runner, std::move(call), std::move(uses), &results, &notices));
      if (micros.size() < micros.capacity())
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (!std::holds_alternative<PermissionGateOutcome::Proceed>(outcome.v)) {
        state.SkipWithError("the gate did not let the call run");
        return;
      }
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
  }

  ScratchDir dir;
  Session session;
  rt::Runtime runtime{{.worker_threads = 3}};
};

void BM_PermissionGateFileReadAllowed(benchmark::State& state) {
  GateBench bench;
  bench.run(state, "file_read", R"({"path":"src/main.rs"})");
}
BENCHMARK(BM_PermissionGateFileReadAllowed)->Unit(benchmark::kMicrosecond);

void BM_PermissionGateShellLineAllowed(benchmark::State& state) {
  GateBench bench;
  bench.run(state, "shell_exec", R"({"command":"git status && ls -la src | head -5; cat README.md | wc -l"})");
}
BENCHMARK(BM_PermissionGateShellLineAllowed)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow::bench

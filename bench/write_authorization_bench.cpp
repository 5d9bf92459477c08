// Write authorization of already-granted paths (nothing asked), and the .agentblock check of a
// deep path with a cold and a warm rule-file cache.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace {

using namespace ow;
using namespace ow::daemon;

void BM_AuthorizeWrites100Granted(benchmark::State& st) {
  const std::string project = "/tmp/ow-bench-project";
  auto slots = write_authorization::PermissionSlots::initial();
  auto store = write_authorization::empty_permission_store();
  auto [rtx, rrx] = rt::watch::channel<std::uint64_t>(0);
  auto revision = std::make_shared<write_authorization::RevisionSender>(std::move(rtx));
  auto [etx, erx] = rt::mpsc::channel<core::DaemonEvent>(16);
  auto [ctx, crx] = rt::watch::channel<std::uint64_t>(0);
  auto [stx, srx] = rt::watch::channel<bool>(false);
  auto co = std::make_shared<write_authorization::WriteAuthorizationCoordinator>(write_authorization::CoordinatorParts{
      project, std::nullopt, slots, store,
      std::make_shared<write_authorization::MonitorSlot>(core::PermissionMonitor{}),
      interrogatives::InterrogativeRegistry{}, revision, std::make_shared<history::MessageList>(), nullptr});
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) paths.push_back(project + "/src/file" + std::to_string(i) + ".rs");
  if (!co->record_session_grants({paths.front()}, false)) st.SkipWithError("grant failed");
  auto request = std::make_shared<const core::WriteAuthorizationRequest>(core::WriteAuthorizationRequest{"bench", paths});
  rt::Runtime runtime({.worker_threads = 1});
  for (auto _ : st) {
    auto sink = write_authorization::adapter_for_call(co, dispatch::ScopedEventSender(etx),
                                                      write_authorization::TurnIdentity{std::nullopt, core::PromptId::new_v7()},
                                                      rt::current_clock().now() + std::chrono::hours(1), crx, srx);
    auto out = runtime.block_on(sink->authorize_writes(request));
    if (!out || out->decisions.size() != 100 || !out->decisions.back().allowed) st.SkipWithError("asked");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AuthorizeWrites100Granted)->Unit(benchmark::kMicrosecond);

struct DeepProject {
  base::TempDir dir;
  std::string path = "a/b/c/d/e/f/g/file.txt";   // depth 8
  DeepProject() {
    std::string sub;
    for (const char* d : {"", "a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/b/c/d/e/f", "a/b/c/d/e/f/g"}) {
      std::filesystem::create_directories(dir.path() / d);
      if (std::string(d).size() % 4 == 1) std::ofstream(dir.path() / d / ".agentblock") << "*.secret\nbuild/\n";
    }
  }
};

void BM_IsBlockedDepth8Cold(benchmark::State& st) {
  DeepProject p;
  auto checker = protections::LazyAgentBlockChecker::make(p.dir.path(), true, nullptr);
  for (auto _ : st) {
    checker->clear_cache();
    benchmark::DoNotOptimize(checker->is_blocked(p.path));
  }
}
BENCHMARK(BM_IsBlockedDepth8Cold)->Unit(benchmark::kMicrosecond);

void BM_IsBlockedDepth8Warm(benchmark::State& st) {
  DeepProject p;
  auto checker = protections::LazyAgentBlockChecker::make(p.dir.path(), true, nullptr);
  (void)checker->is_blocked(p.path);
  for (auto _ : st) benchmark::DoNotOptimize(checker->is_blocked(p.path));
}
BENCHMARK(BM_IsBlockedDepth8Warm)->Unit(benchmark::kMicrosecond);

}  // namespace

// One MCP publication (registry build, admission, swaps) with three connected stdio servers of
// 50 tools each (tests/peers/fake_mcp.py), on an in-process application state. Target: a median
// under 20 ms, since a catalog refresh republishes while turns run.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "mcp/connect.hpp"
#include "rt/rt.hpp"

namespace {

using namespace ow;

void BM_McpPublicationThreeServersOf50Tools(benchmark::State& bench) {
  base::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "project");
  rt::Runtime runtime;
  daemon::state::Made made =
      daemon::state::make(daemon::state::args_for(tmp.path() / "project", tmp.path() / "sessions"));
  auto app = made.state;
  app->services.facet_registry.store(std::shared_ptr<const daemon::services::FacetRegistry>(
      std::make_shared<const daemon::facet_registry::FacetRegistry>()));
  config::EffectiveConfig effective = *app->models.config.load();
  daemon::state::McpHandleMap handles;
  for (const std::string server : {"one", "two", "three"}) {
    const std::filesystem::path names = tmp.path() / (server + ".txt");
    std::ofstream out(names);
    for (int i = 0; i < 50; ++i) out << "tool_" << i << "\n";
    out.close();
    config::McpServerConfig entry;
    entry.transport.v = config::McpStdioTransport{
        .command = "python3", .args = {OW_SOURCE_DIR "/tests/peers/fake_mcp.py", "--tools-file", names.string()}};
    effective.config.mcp_servers.emplace(server, entry);
    auto handle = mcp::placeholder_disconnected(server, entry, tmp.path());
    const auto outcome = runtime.block_on(mcp::manual_reconnect(handle, nullptr, nullptr));
    if (outcome.kind != mcp::ManualReconnectOutcome::Kind::connected) {
      bench.SkipWithError(("server did not connect: " + outcome.reason).c_str());
      return;
    }
    handles.emplace(server, handle);
  }
  app->models.config.store(std::move(effective));
  app->services.mcp_handles.store(std::move(handles));
  (void)runtime.block_on(daemon::extension_publication::publish_mcp_change(app));
  if (app->services.tool_registry.load()->size() < 150) {
    bench.SkipWithError("the servers' tools were not published");
    return;
  }
  for (auto _ : bench) {
    auto refused = runtime.block_on(daemon::extension_publication::publish_mcp_change(app));
    benchmark::DoNotOptimize(refused);
  }
  runtime.block_on([](std::shared_ptr<daemon::state::AppState> s) -> rt::Task<void> {
    for (const auto& [name, handle] : *s->services.mcp_handles.load()) (void)co_await handle->shutdown();
  }(app));
}
BENCHMARK(BM_McpPublicationThreeServersOf50Tools)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

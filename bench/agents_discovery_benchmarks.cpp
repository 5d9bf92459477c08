// AGENTS.md discovery after a file_read with 60 tools registered (the file's name keeps it out
// of ow_bench): the inert discovery, a project without instruction files, and one whose two
// files (root and src/a) are already loaded, so each call refreshes their ledger hits.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "core/tool/tool.hpp"
#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/runtime.hpp"

namespace ow {
namespace {

namespace fs = std::filesystem;
namespace tb = daemon::agent_loop::tool_batch;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class NamedTool final : public core::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  rt::Task<core::ToolDefinition> definition() const override {
    co_return core::ToolDefinition{name_, "a tool", boost::json::object{{"type", "object"}}, std::nullopt, {}};
  }
  rt::Task<core::ToolOutput> execute(boost::json::value, const core::ToolContext&) const override {
    co_return core::ToolOutput::success("ok");
  }

 private:
  std::string name_;
};

struct Fixture {
  explicit Fixture(bool with_files) {
    daemon::history::set_session_capture_provider({});
    (void)daemon::history::testing::make_v1_session(tmp / "sessions");
    write(tmp.path() / "src" / "a" / "b.rs", "fn b() {}\n");
    if (with_files) {
      write(tmp.path() / "AGENTS.md", "# Root\n\nBe terse.\n");
      write(tmp.path() / "src" / "a" / "AGENTS.md", "# a\n\nTabs.\n");
    }
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{daemon::history::testing::test_session_id(), tmp.path(), "untitled",
                                                 base::now_utc()};
    args.sessions_root = tmp / "sessions";
    args.credential = std::make_shared<const std::string>("c");
    daemon::state::AppStateEffects effects;
    effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::make_shared<daemon::sync::InertSyncAuthority>();
    };
    auto built = daemon::state::new_with_context_and_routes(std::move(args), std::move(effects));
    app = std::move(built.state);
    receiver.emplace(std::move(built.event_receiver));
    core::ToolMap map;
    for (int i = 0; i < 59; ++i) map.emplace("tool_" + std::to_string(i), std::make_shared<NamedTool>("tool_" + std::to_string(i)));
    map.emplace("file_read", std::make_shared<NamedTool>("file_read"));
    tools = std::make_shared<const core::ToolMap>(std::move(map));
    app->services.tool_registry.exchange(tools);
    runner = std::make_shared<daemon::turn_runner::TurnRunner>();
    runner->identity.session_id = app->session_id();
    runner->identity.sessions_root = app->sessions_dir();
    runner->session.app = app;
    daemon::turn_runner::attach_main_session_emitter(*runner, app);
  }

  std::size_t call(const std::shared_ptr<tb::PostToolContextDiscovery>& discovery) {
    std::vector<tb::DeferredBatchItem> deferred;
    boost::json::value input = boost::json::object{{"path", "src/a/b.rs"}};
    std::optional<core::ReadRecord> read = core::ReadRecord{fs::canonical(tmp.path()) / "src/a/b.rs", "h", true};
    std::string name = "file_read";
    std::shared_ptr<const core::ToolMap> map = tools;
    auto task = discovery->discover_post_tool_context(runner, std::move(name), std::move(input), false, std::move(read),
                                                      std::move(map), &deferred);
    (void)runtime.block_on(std::move(task));
    while (receiver->try_recv()) {
    }
    return deferred.size();
  }

  base::TempDir tmp;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver;
  std::shared_ptr<const core::ToolMap> tools;
  std::shared_ptr<daemon::turn_runner::TurnRunner> runner;
};

// 0: the inert discovery; 1: nothing found; 2: every file already loaded.
void BM_DiscoveryAfterFileRead(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  Fixture f(mode == 2);
  const auto discovery = mode == 0 ? tb::empty_post_tool_context_discovery() : tb::project_context_discovery();
  if (mode == 2) f.call(discovery);   // loads both files
  for (auto _ : state) benchmark::DoNotOptimize(f.call(discovery));
  state.SetLabel(mode == 0 ? "inert" : mode == 1 ? "nothing found" : "all loaded");
}
BENCHMARK(BM_DiscoveryAfterFileRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow

// AGENTS.md discovery after a file_read with 60 tools registered (the file's name keeps it out
// of ow_bench): the inert discovery, a project without instruction files, and one whose two
// files (root and src/a) are already loaded, so each call refreshes their ledger hits; then the
// same two for a sub-agent's runner (its launch's loader, its own session state, no ledger).
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "core/tool/tool.hpp"
#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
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

  // The runner as a sub-agent's launch builds it: no application state, the launch's loader.
  void as_subagent() {
    auto context = daemon::turn_runner::SubagentRuntimeContext::from_app_state(app);
    context->tools = tools;
    context->agents_loader =
        std::make_shared<const daemon::agents_context::AgentsLoader>(std::optional<fs::path>(fs::canonical(tmp.path())));
    runner = std::make_shared<daemon::turn_runner::TurnRunner>();
    runner->identity.session_id = app->session_id();
    runner->identity.sessions_root = app->sessions_dir();
    runner->identity.project_dir = tmp.path();
    runner->identity.subagent_handle = "reader:r";
    runner->session.subagent_context = std::move(context);
    runner->session.session_state = std::make_shared<rt::Locked<core::DurableSessionState>>(
        core::DurableSessionState::with_cwd_floor(tmp.path()));
    runner->emitter.event_sender.emplace(app->event_sender().rebind_scope("reader:r"));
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

// 0: the inert discovery; 1: nothing found; 2: every file already loaded; 3 and 4: 1 and 2 for a
// sub-agent's runner.
void BM_DiscoveryAfterFileRead(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool loaded = mode == 2 || mode == 4;
  Fixture f(loaded);
  if (mode >= 3) f.as_subagent();
  const auto discovery = mode == 0 ? tb::empty_post_tool_context_discovery() : tb::project_context_discovery();
  if (loaded) f.call(discovery);   // loads both files
  for (auto _ : state) benchmark::DoNotOptimize(f.call(discovery));
  static constexpr const char* kLabels[] = {"inert", "nothing found", "all loaded", "sub-agent, nothing found",
                                            "sub-agent, all loaded"};
  state.SetLabel(kLabels[mode]);
}
BENCHMARK(BM_DiscoveryAfterFileRead)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow

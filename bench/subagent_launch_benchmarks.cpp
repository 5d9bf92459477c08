// Preparing sub-agent launches over a real state and real files: one member with a 2 KB
// definition body, a 2 KB task and a five-file AGENTS.md chain (the global directory, two
// ancestors of the project, the project root and the working directory), and a batch of 64.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"
#include "daemon/subagent_registry/test_config.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/runtime.hpp"

namespace ow {
namespace {

namespace fs = std::filesystem;
namespace sa = daemon::subagent;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// About `bytes` of template text that uses the context.
std::string template_of(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "Step " + std::to_string(i) + ": work in {{ cwd }} as {{ subagent_name }} ({{ model_name }}).\n";
  return out;
}

struct Setup {
  base::TempDir tmp;
  daemon::project_fs::TestTree tree;
  fs::path project;
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;

  Setup() {
    daemon::history::set_session_capture_provider({});
    const fs::path root = fs::canonical(tmp.path());
    daemon::history::testing::make_v1_session(root / "sessions");
    project = root / "a" / "b" / "project";
    const fs::path global = root / "global";
    write(global / "AGENTS.md", std::string(1024, 'g'));
    write(root / "a" / "AGENTS.md", std::string(1024, 'a'));
    write(root / "a" / "b" / "AGENTS.md", std::string(1024, 'b'));
    write(project / "AGENTS.md", "Project rules for {{ model_name }}.\n" + std::string(1024, 'p'));
    write(project / "work" / "AGENTS.md", std::string(1024, 'w'));
    const config::EffectiveConfig config = daemon::subagent_registry::testing::load_config(tree);
    daemon::state::AppStateArgs args;
    args.context = daemon::state::SessionContext{daemon::history::testing::test_session_id(), project, "untitled",
                                                 base::Timestamp{1'700'000'000, 5}};
    args.sessions_root = root / "sessions";
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "tiny";
    args.config = config;
    args.routing_catalog = std::make_shared<const daemon::model_routing::ModelRoutingCatalog>(
        daemon::model_routing::ModelRoutingCatalog::from_config(config, 1));
    daemon::state::AppStateEffects effects;
    effects.start_sync_authority = [](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
      return std::make_shared<daemon::sync::InertSyncAuthority>();
    };
    effects.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    auto built = daemon::state::new_with_context_and_routes(std::move(args), std::move(effects));
    app = std::move(built.state);
    events.emplace(std::move(built.event_receiver));
    app->agents_md.config_dir_override.set(global);
    app->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project); });
    const std::string text = "---\nname: helper\ndescription: d\n---\n" + template_of(2048);
    auto parsed = daemon::subagent_registry::parse_subagent_definition(text, (project / "helper.md").string());
    if (!parsed) throw std::runtime_error(parsed.error().display());
    app->services.subagent_registry.store(std::shared_ptr<const daemon::services::SubagentRegistry>(
        std::make_shared<daemon::services::InMemorySubagentRegistry>(std::vector{*parsed})));
  }

  sa::SubagentInput input() const {
    sa::SubagentInput in;
    in.subagent_type = "helper";
    in.prompt = template_of(2048);
    in.cwd = "work";
    return in;
  }
};

rt::Task<std::size_t> prepare_batch(sa::SubagentInput input, std::size_t count,
                                    std::shared_ptr<daemon::state::AppState> app) {
  auto tools = std::make_shared<const core::ToolMap>();
  std::size_t ok = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> no_scratch;
    auto prepared =
        co_await sa::prepare_subagent_launch_at_ordinal_in_batch(input, i, count, tools, std::move(no_scratch), app);
    if (prepared && prepared->agents_md_injection) ++ok;
  }
  co_return ok;
}

void run(benchmark::State& state, std::size_t count) {
  Setup setup;
  rt::Runtime runtime({.worker_threads = 2});
  for (auto _ : state) {
    const std::size_t ok = runtime.block_on(prepare_batch(setup.input(), count, setup.app));
    if (ok != count) state.SkipWithError("a member failed to prepare");
    benchmark::DoNotOptimize(ok);
  }
}

void BM_PrepareOneMember(benchmark::State& state) { run(state, 1); }
void BM_PrepareBatchOf64(benchmark::State& state) { run(state, 64); }

BENCHMARK(BM_PrepareOneMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareBatchOf64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ow

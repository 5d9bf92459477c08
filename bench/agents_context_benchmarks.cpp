// The AGENTS.md start-up context and the hit ledger, alone (the file's name keeps it out of
// ow_bench): the start-up loads over a 10-level ancestor chain whose project file starts a
// 16-deep link chain, and one ledger record cycle over 200 entries, unchanged and changed.
#include <benchmark/benchmark.h>

#include <fstream>

#include <fmt/format.h>

#include "base/test_temp_dir.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/runtime.hpp"

namespace ow {
namespace {

namespace fs = std::filesystem;
namespace ac = daemon::agents_context;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

rt::Task<std::size_t> startup_loads(ac::AgentsLoader loader, fs::path global, fs::path project) {
  std::size_t n = 0;
  const daemon::templating::TemplateContext context;
  n += (co_await ac::load_global_agents_context(loader, global, context, false)).files.size();
  n += (co_await ac::load_ancestor_agents_context(loader, project, context, false)).files.size();
  n += (co_await ac::load_project_root_agents_context(loader, project, context, false)).files.size();
  co_return n;
}

void BM_StartupContext(benchmark::State& state) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write(root / "global" / "AGENTS.md", "# Global\n\nBe terse.\n");
  fs::path dir = root / "tree";
  for (int level = 0; level < 10; ++level) {
    dir /= "l" + std::to_string(level);
    write(dir / "AGENTS.md", "# Level " + std::to_string(level) + "\n\nRules for this level.\n");
  }
  const fs::path project = dir / "project";
  write(project / "AGENTS.md", "# Project\n\nStart with @docs/c00.md.\n");
  for (int i = 0; i <= 16; ++i)
    write(project / "docs" / ("c" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md"),
          "Step " + std::to_string(i) + (i < 16 ? ", then @c" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + ".md" : std::string(".")) + "\n");
  rt::Runtime runtime({.worker_threads = 2});
  std::size_t files = 0;
  for (auto _ : state) {
    files = runtime.block_on(startup_loads(ac::AgentsLoader(project), root / "global", project));
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_StartupContext)->Unit(benchmark::kMillisecond);

struct LedgerFixture {
  LedgerFixture() {
    daemon::history::set_session_capture_provider({});
    (void)daemon::history::testing::make_v1_session(tmp / "sessions");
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
    for (int i = 0; i < 200; ++i) {
      const fs::path p = tmp.path() / ("d" + std::to_string(i)) / "AGENTS.md";
      (void)runtime.block_on(daemon::agents_ledger::record_agents_md_hit(app, p, "0123456789abcdef", std::nullopt, true));
    }
  }
  base::TempDir tmp;
  rt::Runtime runtime{{.worker_threads = 2}};
  std::shared_ptr<daemon::state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver;
};

void BM_LedgerCycle(benchmark::State& state) {
  LedgerFixture f;
  const bool changed = state.range(0) != 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Unchanged: the oldest entry again at its hash. Changed: a new hash, persisted and moved last.
    const fs::path p = f.tmp.path() / ("d" + std::to_string(n % 200)) / "AGENTS.md";
    const std::string hash = changed ? fmt::format("{:016x}", n + 1) : "0123456789abcdef";
    benchmark::DoNotOptimize(
        f.runtime.block_on(daemon::agents_ledger::record_agents_md_hit(f.app, p, hash, std::nullopt, !changed)));
    ++n;
  }
  state.SetLabel(changed ? "changed" : "unchanged");
}
BENCHMARK(BM_LedgerCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ow

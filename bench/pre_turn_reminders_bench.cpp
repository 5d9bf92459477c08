// The reminders built before every turn (`build_pre_turn_change_reminders`) on a session that
// has touched 2,000 project files, in a git repository on the real disk (OW_BENCH_DIR or the
// system temporary directory): one metadata call per file and the Git fingerprint.
//
// Warm: the kernel's inode and directory caches hold the files (every turn after the first);
// nothing changed, so nothing is built. All changed: every stored observation is stale, so the
// reminder lists 20 files and carries 2,000 deltas (they are not applied, so every iteration
// sees the same). The touched-file half is also timed alone. Cold: the kernel's dentry and
// inode caches are dropped before each iteration, as after a long pause on a busy machine; that
// needs root and OW_BENCH_DROP_CACHES=1, because it empties the caches of the whole machine,
// and is skipped otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>

#include "turn_session_bench.hpp"
#include "daemon/system_reminders/repo_status.hpp"
#include "daemon/system_reminders/touched_files.hpp"

namespace {

using namespace ow;
namespace fs = std::filesystem;
namespace reminders = daemon::system_reminders;

constexpr int kTouchedFiles = 2000;

struct TouchedProject {
  TouchedProject() : dir("pre_turn"), session(dir.path, *core::SessionId::parse("0k3a9z-touch")) {
    const std::string init = "git -C '" + dir.path.string() + "' init -q >/dev/null 2>&1";
    git = std::system(init.c_str()) == 0;
    std::map<std::string, core::FileObservation> touched;
    for (int i = 0; i < kTouchedFiles; ++i) {
      const std::string relative = "src/module_" + std::to_string(i / 100) + "/file_" + std::to_string(i) + ".rs";
      fs::create_directories((dir.path / relative).parent_path());
      std::ofstream(dir.path / relative) << "fn f" << i << "() {}\n";
      touched[relative] = reminders::observe_project_file(dir.path, relative);
    }
    session.app->session.session_state.with([&](core::DurableSessionState& s) {
      s.cwd = core::CwdStack(dir.path);
      s.touched_files = std::move(touched);
    });
    // The first observation of the Git metadata is silent: store it, as the prompt route does.
    apply(reminders::build_pre_turn_change_reminders(*session.app));
  }
  void apply(const reminders::PreTurnChangeReminders& built) {
    session.app->session.session_state.with([&](core::DurableSessionState& s) {
      for (const core::StateDelta& d : built.deltas) core::apply_delta(s, d, base::now_utc());
    });
  }
  void make_every_observation_stale() {
    session.app->session.session_state.with([](core::DurableSessionState& s) {
      for (auto& [path, seen] : s.touched_files) seen.len = seen.len.value_or(0) + 1;
    });
  }
  bench::ScratchDir dir;
  bench::Session session;
  bool git = false;
};

void run_pre_turn(benchmark::State& state, TouchedProject& project, bool drop_caches) {
  if (!project.git) {
    state.SkipWithError("git is not installed");
    return;
  }
  std::size_t messages = 0;
  std::size_t deltas = 0;
  for (auto _ : state) {
    if (drop_caches) {
      state.PauseTiming();
      ::sync();
      std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
      state.ResumeTiming();
    }
    reminders::PreTurnChangeReminders built = reminders::build_pre_turn_change_reminders(*project.session.app);
    messages = built.messages.size();
    deltas = built.deltas.size();
    benchmark::DoNotOptimize(built);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["deltas"] = static_cast<double>(deltas);
}

void BM_PreTurnRemindersTwoThousandTouchedWarm(benchmark::State& state) {
  TouchedProject project;
  run_pre_turn(state, project, false);
}
BENCHMARK(BM_PreTurnRemindersTwoThousandTouchedWarm)->Unit(benchmark::kMillisecond);

void BM_PreTurnRemindersTwoThousandTouchedAllChanged(benchmark::State& state) {
  TouchedProject project;
  project.make_every_observation_stale();
  run_pre_turn(state, project, false);
}
BENCHMARK(BM_PreTurnRemindersTwoThousandTouchedAllChanged)->Unit(benchmark::kMillisecond);

// The touched-file half alone, without the Git fingerprint's process: 2,000 metadata calls.
void BM_TouchedFilesReminderTwoThousandWarm(benchmark::State& state) {
  TouchedProject project;
  for (auto _ : state) {
    auto built = reminders::build_recently_touched_files_changed_message(*project.session.app, project.dir.path,
                                                                         project.dir.path);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_TouchedFilesReminderTwoThousandWarm)->Unit(benchmark::kMillisecond);

void BM_PreTurnRemindersTwoThousandTouchedCold(benchmark::State& state) {
  const char* allowed = std::getenv("OW_BENCH_DROP_CACHES");
  if (allowed == nullptr || std::string_view(allowed) != "1" || ::geteuid() != 0) {
    state.SkipWithError("dropping the kernel caches needs root and OW_BENCH_DROP_CACHES=1");
    return;
  }
  TouchedProject project;
  run_pre_turn(state, project, true);
}
BENCHMARK(BM_PreTurnRemindersTwoThousandTouchedCold)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The plan hand-off guard's directory work on a session directory with 200 plan files: the
// durable history read back (holding one seal of 199 of them), every plan file read and
// fingerprinted, and the findings judged. A plan the seal does not know is untracked, so each
// run also builds the refusal.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/timestamp.hpp"
#include "core/state/state_values.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/tools/handoff_plan/coordinator.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"

namespace ow {
namespace {

namespace fs = std::filesystem;
using daemon::history::HistoryTx;
using daemon::history::InProcessHistoryState;

constexpr int kPlans = 200;

struct SessionFixture {
  SessionFixture() {
    std::string tmpl = (fs::temp_directory_path() / "ow_plan_guard_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    root = tmpl;
    dir = daemon::history::testing::make_v1_session(root / "sessions");
    std::vector<core::TrackedPlanV1> tracked;
    const std::string body(2048, 'x');
    for (int i = 1; i <= kPlans; ++i) {
      const std::string name = "plan-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ".md";
      const std::string text = "# Plan " + std::to_string(i) + "\n" + body + "\n";
      std::ofstream(dir / name, std::ios::binary) << text;
      if (i < kPlans) tracked.push_back(core::TrackedPlanV1{name, core::plan_fingerprint(text)});
    }
    active = dir / "plan-199.md";
    active_fingerprint = tracked.back().fingerprint;
    auto state = std::make_shared<InProcessHistoryState>(root / "sessions", daemon::history::testing::test_session_id(),
                                                         daemon::history::testing::test_capture());
    std::vector<core::Message> seal{core::Message{core::Message::StateUpdate{
        core::StateDelta{core::StateDelta::PlanEpochSealedV2{active.string(), tracked}}, base::now_utc()}}};
    const HistoryTx tx = HistoryTx::for_state(state);
    auto appended = daemon::history::testing::run(tx.append(std::move(seal)));
    if (!appended) throw std::runtime_error(appended.error().display());
  }
  ~SessionFixture() { fs::remove_all(root); }
  fs::path root;
  fs::path dir;
  fs::path active;
  std::string active_fingerprint;
};

void BM_PlanGuard200Plans(benchmark::State& state) {
  const SessionFixture fixture;
  for (auto _ : state) {
    auto loaded = daemon::handoff_plan::load_guard_state_blocking(fixture.dir);
    if (!loaded) throw std::runtime_error(loaded.error());
    auto verdict = daemon::handoff_plan::judge_guard_scan("", loaded->scan, fixture.active, fixture.active_fingerprint,
                                                          loaded->known, std::nullopt);
    if (!verdict || loaded->scan.size() != kPlans) throw std::runtime_error("expected the untracked refusal");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_PlanGuard200Plans)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace ow

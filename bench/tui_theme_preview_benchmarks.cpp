// One theme preview as the picker makes it: the load of the highlighted theme through the
// program's theme files (rose-pine and the default in turn, so every preview changes the
// colours), its install as the previewed theme, and the first frame after it of a 200x60
// conversation over a 10,000-line transcript (`TuiLayout::render` plus `Buffer::diff`). Counters:
// p50 and p99 of the whole preview in microseconds (goal under 20 ms) and the load's share of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tui/layout/tui_layout.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/theme/production_backend.hpp"
#include "tui_theme/default_theme.hpp"
#include "tui_theme/loader/sources.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;
namespace tk = ::ow::tui;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

void BM_ThemePreviewLoadApplyFirstFrame(benchmark::State& st) {
  AppState state = new_demo(rt::Instant{std::chrono::seconds(1000)});
  state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  state.project_cwd = "/home/dev/project";
  state.active_model = "claude-bench";
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    for (int l = 0; l < 10; ++l) text += fmt::format("{}note {} line {} with a few more words", l ? "\n" : "", i, l);
    push_runtime_note(state, NoteKind::notice, std::move(text));
  }
  TuiLayout layout = TuiLayout::create(config::TuiConfig{});
  layout.clock_override = base::Timestamp{1'767'225'600, 0};
  const theme::ProductionThemeBackend backend;
  tk::Buffer previous(tk::Rect{0, 0, 200, 60}), next(tk::Rect{0, 0, 200, 60});
  std::vector<tk::CellUpdate> updates;
  const auto frame = [&] {
    benchmark::DoNotOptimize(layout.render(next.area(), next, state, state.theme));
    previous.diff(next, updates);
    std::swap(previous, next);
  };
  for (int i = 0; i < 3; ++i) frame();

  const char* names[] = {"rose-pine", "default"};
  std::size_t turn = 0;
  std::vector<double> totals, loads;
  for (auto _ : st) {
    const auto started = Clock::now();
    auto loaded = tui_theme::loader::load_theme_by_identity(names[turn++ % 2], tui_theme::ThemeVariant::Dark,
                                                            tui_theme::ColorMode::TrueColor, backend, std::nullopt);
    const auto was_loaded = Clock::now();
    if (!loaded) {
      st.SkipWithError("the built-in theme did not load");
      return;
    }
    state.apply_theme_preview(std::move(*loaded));
    frame();
    const auto drawn = Clock::now();
    totals.push_back(micros_since(started, drawn));
    loads.push_back(micros_since(started, was_loaded));
  }
  if (totals.empty()) return;
  double load_sum = 0, total_sum = 0;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    load_sum += loads[i];
    total_sum += totals[i];
  }
  std::sort(totals.begin(), totals.end());
  std::sort(loads.begin(), loads.end());
  st.counters["p50_us"] = totals[totals.size() / 2];
  st.counters["p99_us"] = totals[std::min(totals.size() - 1, totals.size() * 99 / 100)];
  st.counters["load_p50_us"] = loads[loads.size() / 2];
  st.counters["load_share"] = total_sum > 0 ? load_sum / total_sum : 0;
  st.counters["changed_cells"] = static_cast<double>(updates.size());
}
BENCHMARK(BM_ThemePreviewLoadApplyFirstFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The prompt editor against the 16 ms keystroke-to-screen budget: one keystroke into a
// 2,000-line prompt at width 120, height 8 (the edit, prewarm_layout and the draw) with the
// wrap cache warm and after a width change; a 5 MiB paste; loading three history files of
// 1,000 entries each. Keystroke rows report p50 and p99 per iteration as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "cli/tui/prompt_history/history_file.hpp"
#include "cli/tui/state/prompt_input.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using ow::cli::tui::PromptInput;
using ow::cli::tui::PromptRenderMode;

std::string long_prompt() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a long prompt with some words in it\n";
  return text;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void keystrokes(benchmark::State& state, bool change_width) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  PromptInput p;
  p.replace_with(long_prompt());
  const tui::Rect area{0, 0, 120, 8};
  tui::Buffer buffer(area);
  std::vector<double> us;
  std::uint16_t width = 120;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    p.insert_str("x");
    if (change_width) width = width == 120 ? 119 : 120;
    p.prewarm_layout(width);
    p.render_prompt_input(tui::Rect{0, 0, width, 8}, buffer, theme, true, {}, PromptRenderMode::Normal);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  (void)area;
  report(state, us);
}

void BM_PromptKeystroke(benchmark::State& state) { keystrokes(state, false); }
BENCHMARK(BM_PromptKeystroke)->Unit(benchmark::kMicrosecond);

void BM_PromptKeystrokeWidthChange(benchmark::State& state) { keystrokes(state, true); }
BENCHMARK(BM_PromptKeystrokeWidthChange)->Unit(benchmark::kMicrosecond);

// Only the draw, the text unchanged: the caches hit.
void BM_PromptRedrawCacheHit(benchmark::State& state) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  PromptInput p;
  p.replace_with(long_prompt());
  tui::Buffer buffer(tui::Rect{0, 0, 120, 8});
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    p.prewarm_layout(120);
    p.render_prompt_input(tui::Rect{0, 0, 120, 8}, buffer, theme, true, {}, PromptRenderMode::Normal);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, us);
}
BENCHMARK(BM_PromptRedrawCacheHit)->Unit(benchmark::kMicrosecond);

void BM_PromptInsertPaste5MiB(benchmark::State& state) {
  const std::string paste(5u << 20, 'p');
  for (auto _ : state) {
    PromptInput p;
    benchmark::DoNotOptimize(p.insert_paste(paste, 10000));
  }
}
BENCHMARK(BM_PromptInsertPaste5MiB)->Unit(benchmark::kMillisecond);

void BM_PromptHistoryLoad3x1000(benchmark::State& state) {
  base::TempDir dir;
  const auto project = dir / "prompt_history" / "p";
  std::uint64_t seq = 0;
  for (auto kind : {cli::tui::PromptHistoryKind::prompt, cli::tui::PromptHistoryKind::command,
                    cli::tui::PromptHistoryKind::slash}) {
    std::vector<cli::tui::PromptHistoryEntry> entries;
    for (int i = 0; i < 1000; ++i) entries.push_back({"an entry of some length " + std::to_string(i), seq++, false, kind});
    const char* name = kind == cli::tui::PromptHistoryKind::prompt    ? "prompt_prompt.txt"
                       : kind == cli::tui::PromptHistoryKind::command ? "prompt_command.txt"
                                                                      : "prompt_slash.txt";
    if (!cli::tui::write_history_file(project / name, entries)) state.SkipWithError("fixture write failed");
  }
  for (auto _ : state) {
    auto loaded = cli::tui::load_for_config(dir.path(), "/p", true, 1000);
    if (!loaded || loaded->history.entries().size() != 3000) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_PromptHistoryLoad3x1000)->Unit(benchmark::kMillisecond);

}  // namespace

// Theme::to_style, which runs for every styled span of every frame: the default dark theme
// under TrueColor and under Ansi256 (two quantisations per call), cycling through all tokens;
// "allocations_per_call" must stay 0.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "tui_theme/default_theme.hpp"

std::uint64_t ow_bench_allocations();

namespace {

using ow::tui_theme::ColorMode;
using ow::tui_theme::ThemeToken;

void to_style(benchmark::State& state, ColorMode mode) {
  const ow::tui_theme::Theme theme = ow::tui_theme::default_theme(ow::tui_theme::ThemeVariant::Dark, mode);
  std::size_t token = 0;
  std::uint64_t calls = 0;
  const std::uint64_t before = ow_bench_allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(theme.to_style(static_cast<ThemeToken>(token)));
    token = token + 1 == ow::tui_theme::kTokenCount ? 0 : token + 1;
    ++calls;
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(ow_bench_allocations() - before) / static_cast<double>(calls);
}

void BM_ThemeToStyleTrueColor(benchmark::State& state) { to_style(state, ColorMode::TrueColor); }
void BM_ThemeToStyleAnsi256(benchmark::State& state) { to_style(state, ColorMode::Ansi256); }

BENCHMARK(BM_ThemeToStyleTrueColor);
BENCHMARK(BM_ThemeToStyleAnsi256);

}  // namespace

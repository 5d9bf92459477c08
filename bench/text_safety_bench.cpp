// The terminal-safe filter over a mebibyte of clean prose and of text full of escape
// sequences and C1 controls (bytes per second), and the colour-literal scan over a mebibyte of
// "rgb(" with no ")" and over the same with one ")" at the end.
#include <benchmark/benchmark.h>

#include <string>

#include "tui_text/color_chip.hpp"
#include "tui_text/sanitize.hpp"

namespace {

constexpr std::size_t kMiB = 1u << 20;

std::string repeat(std::string_view piece) {
  std::string out;
  while (out.size() < kMiB) out += piece;
  return out;
}

void sanitize(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ow::tui_text::sanitize(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_SanitizeCleanProse(benchmark::State& state) {
  sanitize(state, repeat("The quick brown fox jumps over the lazy dog; été, 中文 and 👍🏽 too.\n"));
}

void BM_SanitizeControls(benchmark::State& state) {
  sanitize(state, repeat("\x1b[31mred\x1b[0m\r\n\x07\xC2\x9B" "2J\x9B\x1b]0;title\x07 ok\t"));
}

void chips(benchmark::State& state, const std::string& text) {
  std::size_t found = 0;
  for (auto _ : state) {
    const auto result = ow::tui_text::find_color_chips(text);
    found = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["chips"] = static_cast<double>(found);
}

void BM_ColorChipsUnclosedRgb(benchmark::State& state) { chips(state, repeat("rgb(")); }
void BM_ColorChipsRgbClosedAtEnd(benchmark::State& state) { chips(state, repeat("rgb(") + ")"); }

BENCHMARK(BM_SanitizeCleanProse);
BENCHMARK(BM_SanitizeControls);
BENCHMARK(BM_ColorChipsUnclosedRgb);
BENCHMARK(BM_ColorChipsRgbClosedAtEnd);

}  // namespace

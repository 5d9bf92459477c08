// Code highlighting and math conversion: compiling the bundled queries (once per process, on
// the start-up path; run BM_PrewarmSyntaxSet alone with --benchmark_filter so that nothing has
// compiled a query before it), render_code on a 64 KiB Rust file and on 512 lines of Python,
// one streamed line appended to a 500-line block, one math span, and the delimiter rewrite
// over 256 KiB of unclosed "\(".
#include <benchmark/benchmark.h>

#include <string>

#include "tui_text/code/code.hpp"
#include "tui_text/math_unicode/math_unicode.hpp"
#include "tui_theme/default_theme.hpp"

namespace tui_text_highlight_bench {
namespace {

namespace tt = ow::tui_text;

const ow::tui_theme::Theme& bench_theme() {
  static const ow::tui_theme::Theme t =
      ow::tui_theme::default_theme(ow::tui_theme::ThemeVariant::Dark, ow::tui_theme::ColorMode::TrueColor);
  return t;
}

void BM_PrewarmSyntaxSet(benchmark::State& state) {
  for (auto _ : state) tt::prewarm_syntax_set();
}
BENCHMARK(BM_PrewarmSyntaxSet)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lines of a Rust file up to `bytes` bytes in at most 512 lines.
std::string rust_file(std::size_t bytes) {
  std::string out;
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    std::string line = "    let value_" + std::to_string(n) + ": u64 = compute(\"item " + std::to_string(n) +
                       "\", " + std::to_string(n * 7) + ") + 0x" + std::to_string(n % 97) +
                       "; // running total of the batch, kept for the report later on and for the audit at the end\n";
    if (n % 16 == 0) line = "}\nfn step_" + std::to_string(n) + "(input: &str) -> Option<u64> {\n" + line;
    out += line;
  }
  out.resize(bytes - 2);
  return out + "}\n";
}

std::string python_lines(std::size_t lines) {
  std::string out;
  for (std::size_t n = 0; n < lines; ++n) {
    if (n % 8 == 0) {
      out += "def handler_" + std::to_string(n) + "(request, *, retries=3):\n";
    } else {
      out += "    total = sum(x * " + std::to_string(n) + " for x in request.items if x)  # count\n";
    }
  }
  return out;
}

void BM_RenderCodeRust64KiB(benchmark::State& state) {
  const std::string code = rust_file(65'536);
  if (tt::exceeds_highlight_limits(code)) state.SkipWithError("over the highlight limits");
  tt::prewarm_syntax_set();
  for (auto _ : state) benchmark::DoNotOptimize(tt::render_code(code, "rs", bench_theme()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_RenderCodeRust64KiB)->Unit(benchmark::kMillisecond);

void BM_RenderCodePython512Lines(benchmark::State& state) {
  const std::string code = python_lines(512);
  tt::prewarm_syntax_set();
  for (auto _ : state) benchmark::DoNotOptimize(tt::render_code(code, "py", bench_theme()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_RenderCodePython512Lines)->Unit(benchmark::kMillisecond);

// The cache of a 499-line block, then the call that brings line 500.
void BM_RenderCodeIncrementalPerLine(benchmark::State& state) {
  const std::string code = python_lines(500);
  const std::size_t before = code.rfind('\n', code.size() - 2) + 1;
  tt::prewarm_syntax_set();
  const tt::IncrementalCodeRender first =
      tt::render_code_incremental(std::string_view(code).substr(0, before), "py", bench_theme(), nullptr);
  for (auto _ : state) {
    const tt::IncrementalCodeRender next = tt::render_code_incremental(code, "py", bench_theme(), &*first.cache);
    benchmark::DoNotOptimize(next.lines.data());
  }
}
BENCHMARK(BM_RenderCodeIncrementalPerLine)->Unit(benchmark::kMicrosecond);

void BM_SubstituteMathSpan(benchmark::State& state) {
  static const char* const kSpans[] = {"x^{n+1} + y_1", "\\frac{1}{2} \\cdot \\pi r^2", "\\alpha \\le \\beta",
                                       "\\mathbb{R}^n", "e^{i\\pi}"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tt::substitute_math_span(kSpans[i++ % std::size(kSpans)]));
}
BENCHMARK(BM_SubstituteMathSpan);

void BM_NormalizeMathDelimitersUnclosed(benchmark::State& state) {
  std::string text;
  while (text.size() < 256 * 1024) text += "\\(";
  for (auto _ : state) benchmark::DoNotOptimize(tt::normalize_math_delimiters(text).is_changed());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeMathDelimitersUnclosed)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tui_text_highlight_bench

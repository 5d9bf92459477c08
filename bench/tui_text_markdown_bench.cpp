// The markdown renderer on a reply's sizes: md4c and the adapter alone on 1 MiB, the renderer
// on a 1 MiB reply (over the limits: the plain path) and on a 256 KiB reply (parsed), and one
// streamed delta on a 100 KiB reply, which re-parses the whole text.
#include <benchmark/benchmark.h>

#include <string>

#include "tui_text/markdown/md_events.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

namespace tt = ow::tui_text;

// A reply of about `bytes` bytes made of the constructs a model writes, with long paragraph
// lines so that 256 KiB stays within the 4,000-line limit.
std::string reply(std::size_t bytes) {
  static const char* const kBlocks[] = {
      "## Step {n}: what changes in the renderer when the reply grows by one more delta\n\n",
      "The parser reads **every** block of the reply again on each delta, so the *cost* of one render is the "
      "cost of the whole text; see [the design notes](https://example.com/notes/{n}) and `render_markdown` "
      "for where it happens, or https://example.org/issue/{n} for the discussion. It costs $5 and $10 "
      "in a sentence with &amp; an entity and a colour #1e90ff. The same paragraph goes on with more words "
      "about wrapping, tables and code blocks, so that a reply of a quarter mebibyte stays within the "
      "renderer's line limit the way a model's long answer does.\n\n",
      "> A quoted remark with a [link](page{n}.html) and ~~struck~~ text, long enough to wrap on a narrow "
      "terminal and to keep the line count low.\n\n",
      "- first item with `code` and **bold** words that go on for a while before the line ends\n"
      "- second item, nested below:\n  - [x] a finished task with $x^2$ math in it and more words\n\n",
      "| Name | Value | Notes |\n|------|-------|-------|\n"
      "| alpha | 1 | the first row of the table, with a note that runs on for a good while |\n"
      "| beta | 2 | a [linked](https://example.com/b{n}) cell and then some more words in the last column |\n\n",
      "Another paragraph of prose follows the table, with *emphasis*, a footnote-like remark [^{n}] that has "
      "no definition, an inline `snippet({n})`, and enough text again to keep the average line long enough "
      "for the limit of four thousand lines while the whole reply is parsed from the start on every delta.\n\n",
      "```cpp\nint main() {\n\treturn {n};  // a code line with a comment long enough to keep lines long on average\n}\n```\n\n",
  };
  std::string out;
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    std::string block = kBlocks[n % std::size(kBlocks)];
    for (std::size_t at = block.find("{n}"); at != std::string::npos; at = block.find("{n}")) {
      block.replace(at, 3, std::to_string(n));
    }
    out += block;
  }
  out.resize(bytes);
  return out;
}

const ow::tui_theme::Theme& theme() {
  static const ow::tui_theme::Theme t =
      ow::tui_theme::default_theme(ow::tui_theme::ThemeVariant::Dark, ow::tui_theme::ColorMode::TrueColor);
  return t;
}

void BM_MarkdownAdapter1MiB(benchmark::State& state) {
  const std::string text = reply(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tt::parse_markdown_events(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MarkdownAdapter1MiB)->Unit(benchmark::kMillisecond);

void BM_RenderMarkdownPlain1MiB(benchmark::State& state) {
  const std::string text = reply(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tt::render_markdown_inner_with_math(text, theme(), 100, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RenderMarkdownPlain1MiB)->Unit(benchmark::kMillisecond);

void BM_RenderMarkdownParsed256KiB(benchmark::State& state) {
  const std::string text = reply(256 << 10);
  if (tt::count_markdown_lines(text, tt::kMarkdownMaxLines) > tt::kMarkdownMaxLines) {
    state.SkipWithError("the reply has more lines than the renderer parses");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tt::render_markdown_inner_with_math(text, theme(), 100, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RenderMarkdownParsed256KiB)->Unit(benchmark::kMillisecond);

// A streamed reply of 100 KiB grows by one delta; the render after it starts from scratch.
void BM_RenderMarkdownDeltaOn100KiB(benchmark::State& state) {
  const std::string text = reply(100 << 10) + " and one more streamed delta of words.";
  for (auto _ : state) benchmark::DoNotOptimize(tt::render_markdown_inner_with_math(text, theme(), 100, true));
}
BENCHMARK(BM_RenderMarkdownDeltaOn100KiB)->Unit(benchmark::kMillisecond);

}  // namespace

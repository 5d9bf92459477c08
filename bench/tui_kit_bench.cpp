// The screen model's hot paths at a 200 x 60 terminal: the diff of an unchanged frame and of
// one with 1 % of its cells changed, and set_stringn of 200-column lines of ASCII, CJK and
// emoji sequences, and of a 1 MiB line into 200 columns (the cost follows the cells written).
// Then whole frames as they reach the terminal: the diff plus the ANSI backend's bytes (and the
// cursor placed at the prompt) for an unchanged frame, one keystroke, one streamed 120-column
// line and a full redraw; the "bytes" counter is what one such frame writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/buffer.hpp"

namespace {

using ow::tui::AnsiBackend;
using ow::tui::Buffer;
using ow::tui::Color;
using ow::tui::IoResult;
using ow::tui::Position;
using ow::tui::Size;
using ow::tui::StringWriter;
using ow::tui::CellUpdate;
using ow::tui::NamedColor;
using ow::tui::Rect;
using ow::tui::Style;

constexpr Rect kScreen{0, 0, 200, 60};

Buffer typical_frame() {
  Buffer buffer(kScreen);
  for (std::uint16_t y = 0; y < kScreen.height; ++y) {
    const std::string text = "row " + std::to_string(y) + ": the quick brown fox jumps over the lazy dog, 中文 and 👍🏽 ";
    std::string line;
    while (line.size() < 400) line += text;
    buffer.set_string(0, y, line, {.fg = y % 3 == 0 ? NamedColor::Cyan : NamedColor::White});
  }
  return buffer;
}

void BM_DiffUnchanged(benchmark::State& state) {
  const Buffer prev = typical_frame();
  const Buffer next = prev;
  std::vector<CellUpdate> updates;
  for (auto _ : state) {
    prev.diff(next, updates);
    benchmark::DoNotOptimize(updates.data());
  }
  state.counters["updates"] = static_cast<double>(updates.size());
}
BENCHMARK(BM_DiffUnchanged);

void BM_DiffOnePercentChanged(benchmark::State& state) {
  const Buffer prev = typical_frame();
  Buffer next = prev;
  // 120 of 12,000 cells, spread over the screen.
  for (int i = 0; i < 120; ++i) {
    next.at(static_cast<std::uint16_t>((i * 37) % 200), static_cast<std::uint16_t>((i * 7) % 60)).set_style(
        {.bg = NamedColor::Blue});
  }
  std::vector<CellUpdate> updates;
  for (auto _ : state) {
    prev.diff(next, updates);
    benchmark::DoNotOptimize(updates.data());
  }
  state.counters["updates"] = static_cast<double>(updates.size());
}
BENCHMARK(BM_DiffOnePercentChanged);

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void set_stringn_bench(benchmark::State& state, const std::string& line) {
  Buffer buffer(Rect{0, 0, 200, 1});
  const Style style{.fg = NamedColor::Green};
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.set_stringn(0, 0, line, 200, style));
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(line.size());
}

void BM_SetStringnAscii200(benchmark::State& state) { set_stringn_bench(state, repeat("abcdefghij", 20)); }
BENCHMARK(BM_SetStringnAscii200);

void BM_SetStringnCjk200(benchmark::State& state) { set_stringn_bench(state, repeat("中文字体", 25)); }
BENCHMARK(BM_SetStringnCjk200);

// Skin-tone, ZWJ, flag and keycap sequences, two columns each.
void BM_SetStringnEmoji200(benchmark::State& state) {
  set_stringn_bench(state, repeat("👍🏽👩\u200d💻🇫🇷1\ufe0f\u20e3", 25));
}
BENCHMARK(BM_SetStringnEmoji200);

void BM_SetStringnMebibyteLineInto200(benchmark::State& state) {
  set_stringn_bench(state, repeat("the quick brown fox jumps over the lazy dog ", (1u << 20) / 44 + 1));
}
BENCHMARK(BM_SetStringnMebibyteLineInto200);

// A theme's prompt colours: every theme colour is RGB.
const Style kPromptStyle{.fg = Color::rgb(220, 220, 220), .bg = Color::rgb(30, 30, 30)};

void frame_bench(benchmark::State& state, const Buffer& prev, const Buffer& next, Position cursor) {
  AnsiBackend<StringWriter> backend(StringWriter{}, [] { return IoResult<Size>(Size{200, 60}); });
  std::vector<CellUpdate> updates;
  std::size_t bytes = 0;
  for (auto _ : state) {
    prev.diff(next, updates);
    (void)backend.draw(updates);
    (void)backend.show_cursor();
    (void)backend.set_cursor_position(cursor);
    (void)backend.flush();
    bytes = backend.writer().bytes().size();
    benchmark::DoNotOptimize(backend.writer().take());
  }
  state.counters["updates"] = static_cast<double>(updates.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FrameUnchanged(benchmark::State& state) {
  const Buffer prev = typical_frame();
  frame_bench(state, prev, prev, {10, 57});
}
BENCHMARK(BM_FrameUnchanged);

void BM_FrameOneKeystroke(benchmark::State& state) {
  Buffer prev = typical_frame();
  prev.set_string(0, 57, std::string(200, ' '), kPromptStyle);
  prev.set_string(2, 57, "fix the tes", kPromptStyle);
  Buffer next = prev;
  next.set_string(13, 57, "t", kPromptStyle);
  frame_bench(state, prev, next, {14, 57});
}
BENCHMARK(BM_FrameOneKeystroke);

void BM_FrameStreamedLine(benchmark::State& state) {
  const Buffer prev = typical_frame();
  Buffer next = prev;
  std::string line;
  while (line.size() < 120) line += "streamed answer text, word after word; ";
  line.resize(120);
  next.set_string(0, 30, line, {.fg = Color::rgb(200, 200, 255)});
  frame_bench(state, prev, next, {10, 57});
}
BENCHMARK(BM_FrameStreamedLine);

void BM_FrameFullRedraw(benchmark::State& state) {
  const Buffer prev(kScreen);
  frame_bench(state, prev, typical_frame(), {10, 57});
}
BENCHMARK(BM_FrameFullRedraw);

}  // namespace

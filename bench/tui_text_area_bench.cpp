// The text area under the two texts that stress it: one 1 MiB line and 10,000 lines. Typing a
// character at the end of each (the text grows by one character per iteration; the undo
// history stays at its 50 steps), and drawing each soft-wrapped into 100 x 40 with the cursor
// at the end, which wraps what lies before the cursor once per draw.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui_kit/buffer.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace {

using ow::tui::Buffer;
using ow::tui::CursorMove;
using ow::tui::Rect;
using ow::tui::TextArea;

std::vector<std::string> one_long_line() {
  std::string line;
  const std::string words = "the quick brown fox jumps over the lazy dog, 中文字 and more ";
  while (line.size() < (1u << 20)) line += words;
  return {line};
}

std::vector<std::string> many_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back("line " + std::to_string(i) + ": some code(x, y) + 42; // a comment");
  return lines;
}

TextArea at_end(std::vector<std::string> lines) {
  TextArea area(std::move(lines));
  area.set_soft_wrap(true);
  area.move_cursor(CursorMove::Bottom);
  area.move_cursor(CursorMove::End);
  return area;
}

void insert_char_at_end(benchmark::State& state, std::vector<std::string> (*text)()) {
  TextArea area = at_end(text());
  for (auto _ : state) benchmark::DoNotOptimize(area.insert_char(U'x'));
}

void render_at_end(benchmark::State& state, std::vector<std::string> (*text)()) {
  const TextArea area = at_end(text());
  Buffer buffer(Rect{0, 0, 100, 40});
  for (auto _ : state) {
    area.render(buffer.area(), buffer);
    benchmark::DoNotOptimize(buffer);
  }
}

BENCHMARK_CAPTURE(insert_char_at_end, one_mebibyte_line, one_long_line);
BENCHMARK_CAPTURE(insert_char_at_end, ten_thousand_lines, many_lines);
BENCHMARK_CAPTURE(render_at_end, one_mebibyte_line, one_long_line)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(render_at_end, ten_thousand_lines, many_lines)->Unit(benchmark::kMicrosecond);

}  // namespace

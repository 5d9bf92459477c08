// The whole frame: `TuiLayout::render` plus `Buffer::diff` at 200x60 over a 10,000-line
// transcript (1,000 notes of ten lines), steady, after one streamed delta and after a resize,
// with the sidebar open and collapsed (p50 and p99 against the goal of 2 ms p99 when steady);
// and the bytes one frame writes through `AnsiBackend<StringWriter>`: steady, one delta and a
// full redraw.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/tui/layout/tui_layout.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "client/sse.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/writer.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;
namespace tk = ::ow::tui;

enum class Change { none, delta, resize };

struct Session {
  AppState state;
  TuiLayout layout = TuiLayout::create(config::TuiConfig{});
  rt::Instant now{std::chrono::seconds(1000)};
  base::Timestamp utc{1'767'225'600, 0};
  std::uint64_t seq = 0;
  const std::string prompt = "0190a5a4-0000-7000-8000-000000000001";

  explicit Session(bool sidebar_open) {
    state = new_demo(now);
    state.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
    state.sidebar_visible = sidebar_open;
    state.project_cwd = "/home/dev/project";
    state.active_model = "claude-bench";
    for (int i = 0; i < 1000; ++i) {
      std::string text;
      for (int l = 0; l < 10; ++l) text += fmt::format("{}note {} line {} with a few more words", l ? "\n" : "", i, l);
      push_runtime_note(state, NoteKind::notice, std::move(text));
    }
    layout.clock_override = utc;
    apply_prompt_accepted_at(state, "question", core::PromptId::parse(prompt).value(), {}, now, utc);
    event(fmt::format(R"({{"type":"message_start","prompt_id":"{}"}})", prompt));
    event(fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":0,"block_type":{{"type":"text"}}}})",
                      prompt));
  }

  void event(const std::string& e) {
    const std::string line = fmt::format(
        R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{}}})", ++seq, e);
    now += std::chrono::milliseconds(1);
    apply_client_event(state, client::parse_sse_event(line).value(), ReduceClock{now, utc});
  }

  void delta() {
    event(fmt::format(
        R"({{"type":"content_block_delta","prompt_id":"{}","block_index":0,"delta":{{"type":"text","text":"a few words of the reply. "}}}})",
        prompt));
  }
};

void percentiles(benchmark::State& st, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  st.counters["p50_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void frame_bench(benchmark::State& st, Change change, bool sidebar_open) {
  Session s(sidebar_open);
  std::uint16_t width = 200;
  tk::Buffer previous(tk::Rect{0, 0, width, 60}), next(tk::Rect{0, 0, width, 60});
  std::vector<tk::CellUpdate> updates;
  const auto frame = [&] {
    if (next.area().width != width) next.resize(tk::Rect{0, 0, width, 60});
    benchmark::DoNotOptimize(s.layout.render(next.area(), next, s.state, s.state.theme));
    previous.diff(next, updates);
    std::swap(previous, next);
  };
  for (int i = 0; i < 3; ++i) frame();
  std::vector<double> micros;
  std::size_t changed = 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (change == Change::delta) s.delta();
    if (change == Change::resize) width = width == 200 ? 170 : 200;
    st.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    frame();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    changed = updates.size();
  }
  percentiles(st, micros);
  st.counters["changed_cells"] = static_cast<double>(changed);
}

void BM_FrameSteadySidebarOpen(benchmark::State& st) { frame_bench(st, Change::none, true); }
void BM_FrameSteadySidebarCollapsed(benchmark::State& st) { frame_bench(st, Change::none, false); }
void BM_FrameAfterDeltaSidebarOpen(benchmark::State& st) { frame_bench(st, Change::delta, true); }
void BM_FrameAfterDeltaSidebarCollapsed(benchmark::State& st) { frame_bench(st, Change::delta, false); }
void BM_FrameAfterResizeSidebarOpen(benchmark::State& st) { frame_bench(st, Change::resize, true); }
void BM_FrameAfterResizeSidebarCollapsed(benchmark::State& st) { frame_bench(st, Change::resize, false); }
BENCHMARK(BM_FrameSteadySidebarOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameSteadySidebarCollapsed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterDeltaSidebarOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterDeltaSidebarCollapsed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterResizeSidebarOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterResizeSidebarCollapsed)->Unit(benchmark::kMicrosecond);

// The bytes written for one frame: unchanged, after one delta, and a full redraw from blank.
void bytes_bench(benchmark::State& st, Change change, bool full) {
  Session s(true);
  tk::Buffer previous(tk::Rect{0, 0, 200, 60}), next(tk::Rect{0, 0, 200, 60});
  s.layout.render(previous.area(), previous, s.state, s.state.theme);
  tk::AnsiBackend<tk::StringWriter> backend(tk::StringWriter{}, [] { return tk::IoResult<tk::Size>(tk::Size{200, 60}); });
  std::vector<tk::CellUpdate> updates;
  std::size_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    if (change == Change::delta) s.delta();
    st.ResumeTiming();
    const auto cursor = s.layout.render(next.area(), next, s.state, s.state.theme);
    const tk::Buffer blank(next.area());
    (full ? blank : previous).diff(next, updates);
    (void)backend.draw(updates);
    if (cursor) (void)backend.set_cursor_position(*cursor);
    (void)backend.flush();
    bytes = backend.writer().bytes().size();
    benchmark::DoNotOptimize(backend.writer().take());
    std::swap(previous, next);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["updates"] = static_cast<double>(updates.size());
}
void BM_FrameBytesSteady(benchmark::State& st) { bytes_bench(st, Change::none, false); }
void BM_FrameBytesOneDelta(benchmark::State& st) { bytes_bench(st, Change::delta, false); }
void BM_FrameBytesFullRedraw(benchmark::State& st) { bytes_bench(st, Change::none, true); }
BENCHMARK(BM_FrameBytesSteady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameBytesOneDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameBytesFullRedraw)->Unit(benchmark::kMicrosecond);

}  // namespace

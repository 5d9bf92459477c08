// Tool group cards: a repaint at 200x60 of a 2,000-card conversation of mixed groups drawn
// from the layout cache (p50 and p99; goal under 2 ms a frame), and the first wrap of one
// 50-member group of reads, collapsed and expanded (goal under 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "cli/tui/surface/tool_group_card.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;

const tui_theme::Theme& bench_theme() {
  static const tui_theme::Theme theme =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return theme;
}

core::PromptId turn_id(std::size_t n) {
  base::Uuid u;
  for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  u.bytes[6] = 0x70;
  return core::PromptId(u);
}

std::string numbered(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) out += fmt::format("{} | line {} of the file\n", i, i);
  return out;
}

void call(AppState& s, const core::PromptId& p, std::string id, std::string name, std::string input, std::string result,
          bool error = false) {
  push_local_message(s, entry::ToolCall{id, std::move(name), std::move(input)}, {}, p.uuid());
  push_client_card(s, entry::ToolResult{std::move(id), std::move(result), std::nullopt, std::nullopt, error, std::nullopt, true});
}

// Turns of a prompt, a group of three reads and a grep, a bookkeeping group of two todo updates
// (one failed), an MCP group, a local command and an answer, until `cards` cards.
AppState conversation(std::size_t cards) {
  AppState s;
  std::size_t shown = 0;
  for (std::size_t turn = 0; shown < cards; ++turn) {
    const core::PromptId p = turn_id(turn);
    const auto id = [&](std::string_view what) { return fmt::format("{}-{}", what, turn); };
    push_local_message(s, entry::UserPrompt{fmt::format("question {}", turn)}, {}, p.uuid());
    for (int r = 0; r < 3; ++r) {
      call(s, p, id(fmt::format("r{}", r)), "file_read", fmt::format(R"({{"path":"src/f{}.cpp"}})", r), numbered(1, 40));
    }
    call(s, p, id("g"), "grep", R"({"pattern":"needle"})", "src/f1.cpp:3: needle\nsrc/f2.cpp:9: needle");
    call(s, p, id("t1"), "todo_update", R"({"id":1,"status":"done"})", "Updated todo #1");
    call(s, p, id("t2"), "todo_update", R"({"id":9,"status":"done"})", "todo #9 not found", true);
    call(s, p, id("m1"), "mcp__docs__search", R"({"q":"a"})", "found a");
    call(s, p, id("m2"), "mcp__docs__fetch", R"({"id":"1"})", "page 1");
    push_local_message(s, entry::LocalCommand{"make -j4", "built\n", "", 0, turn % 2 == 0}, {}, std::nullopt);
    push_local_message(
        s, entry::AssistantMessage{{{core::ContentBlock::Text{"Read the files and **updated** the todo.", std::nullopt}}}}, {},
        p.uuid());
    s.turn_timers[p] = TurnTimer{rt::Instant{}, rt::Instant{} + std::chrono::seconds(3), TurnTimerState::completed};
    shown += 7;  // prompt, three groups, the command, the answer and the footer
  }
  return s;
}

void percentiles(benchmark::State& st, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  st.counters["p50_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GroupConversationFrame200x60(benchmark::State& st) {
  AppState s = conversation(2'000);
  ConversationSurfaceState surface;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  const auto frame = [&] {
    s.viewport.hit_map.clear();
    render_conversation_surface(surface, buffer.area(), buffer, ConversationView::from_app_state(s), s, bench_theme(), {});
  };
  for (int i = 0; i < 3; ++i) frame();  // the layout cache holds every card after these
  std::vector<double> micros;
  for (auto _ : st) {
    const auto started = std::chrono::steady_clock::now();
    frame();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  percentiles(st, micros);
  const ConversationView view = ConversationView::from_app_state(s);
  st.counters["cards"] = static_cast<double>(card_keys(view, {}).size());
}
BENCHMARK(BM_GroupConversationFrame200x60)->Unit(benchmark::kMicrosecond);

// One group of 50 reads and searches, wrapped at 200 columns with no cache.
void BM_FirstWrapOf50MemberGroup(benchmark::State& st) {
  const bool expanded = st.range(0) != 0;
  AppState s;
  const core::PromptId p = turn_id(1);
  for (int i = 0; i < 50; ++i) {
    if (i % 5 == 4) {
      call(s, p, fmt::format("g{}", i), "grep", R"({"pattern":"needle"})", "src/a.cpp:1: needle");
    } else {
      call(s, p, fmt::format("r{}", i), "file_read", fmt::format(R"({{"path":"src/f{}.cpp"}})", i), numbered(1, 40));
    }
  }
  const ConversationView view = ConversationView::from_app_state(s);
  const ToolGroupCard card(CardKey{}, 0, view.entries.size() - 1, 1);
  CardRenderContext context;
  context.theme = &bench_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  std::size_t rows = 0;
  for (auto _ : st) {
    const tui_text::CachedBody body = card.wrap(200, bench_theme(), 0, context);
    rows = body.rows.size();
    benchmark::DoNotOptimize(body);
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FirstWrapOf50MemberGroup)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// The main-road cards while an answer streams: the repaint at 200x60 after one streamed delta
// of a 2,000-line reply under a 10,000-line transcript (p50 and p99), the live wrapper's
// per-delta cost at 1 KiB and at 100 KiB of reply (bytes handed to the renderer per delta, and
// time; flat when only the tail is rendered), and a cold wrap of a 256 KiB reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/live_wrap.hpp"
#include "cli/tui/surface/surface_frame.hpp"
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

// `lines` transcript lines in turns of a prompt, a two-paragraph answer, a shell call with its
// result and a footer; then a turn whose answer streams.
AppState transcript(std::size_t lines) {
  AppState s;
  std::size_t shown = 0;
  for (std::size_t turn = 0; shown < lines; ++turn) {
    const core::PromptId p = turn_id(turn);
    const std::string call = fmt::format("c{}", turn);
    push_local_message(s, entry::UserPrompt{fmt::format("question {}", turn)}, {}, p.uuid());
    push_local_message(
        s, entry::AssistantMessage{{{core::ContentBlock::Text{"Let me look at **that**.\n\nThen `ls` it.", std::nullopt}}}}, {},
        p.uuid());
    push_local_message(s, entry::ToolCall{call, "shell_exec", R"({"command":"ls -la"})"}, {}, p.uuid());
    push_client_card(s, entry::ToolResult{call, "a\nb\nc", std::nullopt, std::nullopt, false, std::nullopt, true});
    s.turn_timers[p] = TurnTimer{rt::Instant{}, rt::Instant{} + std::chrono::seconds(3), TurnTimerState::completed};
    shown += 10;  // prompt 1, answer 3, call 2, gaps and footer
  }
  const core::PromptId live = turn_id(1'000'000);
  push_local_message(s, entry::UserPrompt{"write it all"}, {}, live.uuid());
  s.turn_timers[live] = TurnTimer{};
  s.current_turn = InFlightTurn{live, {}, 0};
  s.current_turn->open_blocks[0] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}};
  return s;
}

void set_reply(AppState& s, std::string text) {
  s.current_turn->open_blocks[0].text = std::move(text);
  ++s.current_turn->revision;
}

void percentiles(benchmark::State& st, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  st.counters["p50_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_RepaintAfterOneDelta200x60(benchmark::State& st) {
  AppState s = transcript(10'000);
  std::string reply;
  for (int i = 0; i < 1'000; ++i) reply += fmt::format("Line {} of the reply with a few words.\n\n", i);  // 2,000 lines
  set_reply(s, reply);
  ConversationSurfaceState surface;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  const auto frame = [&] {
    s.viewport.hit_map.clear();
    render_conversation_surface(surface, buffer.area(), buffer, ConversationView::from_app_state(s), s, bench_theme(), {});
  };
  for (int i = 0; i < 3; ++i) frame();
  std::vector<double> micros;
  std::uint64_t n = 0;
  for (auto _ : st) {
    reply += fmt::format("More {} words.\n\n", n++);
    set_reply(s, reply);
    const auto started = std::chrono::steady_clock::now();
    frame();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  percentiles(st, micros);
  st.counters["cards"] = static_cast<double>(s.cards.size());
  st.counters["rows"] = static_cast<double>(s.viewport.conversation_max_scroll) + 60;
  st.counters["reply_lines"] = static_cast<double>(std::count(reply.begin(), reply.end(), '\n'));
}
BENCHMARK(BM_RepaintAfterOneDelta200x60)->Unit(benchmark::kMicrosecond);

// The live wrapper alone, one delta of one short line per iteration, on a reply of `bytes`.
void BM_LiveWrapPerDelta(benchmark::State& st) {
  const auto bytes = static_cast<std::size_t>(st.range(0));
  AppState s = transcript(0);
  std::string reply;
  // Long enough lines that 100 KiB stays under the 4,000-line limit and is drawn as markdown.
  for (int i = 0; reply.size() < bytes; ++i) {
    reply += fmt::format("Line {} of the reply, with a few more words to make it longer.\n\n", i);
  }
  const auto wrap = [&] {
    const ConversationView view = ConversationView::from_app_state(s);
    const std::vector<CardSlot> slots = derive_in_flight_slots(view);
    return wrap_live_response(LiveWrapRequest{&slots.at(0), 120, 0, &bench_theme(), &view, false, 0}, s);
  };
  set_reply(s, reply);
  wrap();
  wrap();  // past the first full wrap and the one full append after it
  std::uint64_t n = 0, reset_bytes = 0;
  const std::uint64_t rendered = live_rendered_bytes();
  for (auto _ : st) {
    st.PauseTiming();
    // Grows by a line per iteration; reset now and then so the size stays near `bytes`. The
    // reset is a shrink, wrapped untimed and left out of the count.
    if (++n % 256 == 0) {
      reply.resize(bytes);
      reply += "\n\n";
      set_reply(s, reply);
      const std::uint64_t before = live_rendered_bytes();
      wrap();
      reset_bytes += live_rendered_bytes() - before;
    }
    reply += fmt::format("More {} words.\n\n", n);
    set_reply(s, reply);
    st.ResumeTiming();
    benchmark::DoNotOptimize(wrap());
  }
  st.counters["rendered_bytes_per_delta"] =
      static_cast<double>(live_rendered_bytes() - rendered - reset_bytes) / static_cast<double>(std::max<std::uint64_t>(n, 1));
  st.counters["reply_bytes"] = static_cast<double>(reply.size());
  st.counters["plain"] = static_cast<double>(s.live_wrap_cache.markdown_threshold_generation(s.current_turn->prompt_id));
}
BENCHMARK(BM_LiveWrapPerDelta)->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

// A 256 KiB reply wrapped from nothing (a fresh cache each time).
void BM_ColdWrap256KiB(benchmark::State& st) {
  std::string reply;
  for (int i = 0; reply.size() < (256u << 10); ++i) {
    reply += fmt::format("Paragraph {} has **bold** words, `code` and a [link](https://example.com/{}).\n\n", i, i);
  }
  reply.resize((256u << 10) - 16);  // under the markdown limit, with the line feed the wrapper adds
  for (auto _ : st) {
    st.PauseTiming();
    AppState s = transcript(0);
    set_reply(s, reply);
    const ConversationView view = ConversationView::from_app_state(s);
    const std::vector<CardSlot> slots = derive_in_flight_slots(view);
    st.ResumeTiming();
    benchmark::DoNotOptimize(wrap_live_response(LiveWrapRequest{&slots.at(0), 120, 0, &bench_theme(), &view, false, 0}, s));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_ColdWrap256KiB)->Unit(benchmark::kMillisecond);

}  // namespace

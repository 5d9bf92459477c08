// The conversation surface: the per-derivation costs (the full card list `card_keys` over
// 10,000 entries and, as navigation derives it on every key, over 2,000 cards; `card_revision`
// for 10,000 cards, the content fingerprint of one 100 KiB assistant message, a carry of 1,000
// expanded keys across a re-indexing of the entries), the layout of 10,000 cards cold, warm and
// after a width change, the frame at 200x60 over a 10,000-line transcript (p50 and p99 against
// the goal of 2 ms p99 when steady), and the resident memory after 10,000 stream events and
// 2,000 cards against the body budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "cli/tui/reducer/reducer.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/card_identity.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "client/sse.hpp"
#include "tui_theme/default_theme.hpp"

namespace {

using namespace ow;
using namespace ow::cli::tui;

core::PromptId turn_id(std::size_t n) {
  base::Uuid u;
  for (int i = 0; i < 8; ++i) u.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  u.bytes[6] = 0x70;
  return core::PromptId(u);
}

// Turns of a prompt, an answer with thinking, text and two tool calls, their results, and a
// note: 10,000 entries in 1,250 turns. `shift` notes at the front move every index.
AppState conversation(std::size_t entries, std::size_t shift = 0) {
  AppState s;
  for (std::size_t i = 0; i < shift; ++i) push_runtime_note(s, NoteKind::notice, "attached");
  for (std::size_t turn = 0; s.cards.size() < entries + shift; ++turn) {
    const core::PromptId p = turn_id(turn);
    const std::string a = fmt::format("a{}", turn), b = fmt::format("b{}", turn);
    push_local_message(s, entry::UserPrompt{fmt::format("question {}", turn)}, {}, p.uuid());
    std::vector<core::ContentBlock> blocks{
        {core::ContentBlock::Thinking{"thinking about it", ""}},
        {core::ContentBlock::Text{"Let me look.", std::nullopt}},
        {core::ContentBlock::ToolUse{a, "shell_exec", boost::json::object{{"command", "ls"}}, std::nullopt}},
        {core::ContentBlock::ToolUse{b, "grep", boost::json::object{{"pattern", "x"}}, std::nullopt}},
    };
    push_local_message(s, entry::AssistantMessage{std::move(blocks)}, {}, p.uuid());
    push_local_message(s, entry::ToolCall{a, "shell_exec", R"({"command":"ls"})"}, {}, p.uuid());
    push_local_message(s, entry::ToolCall{b, "grep", R"({"pattern":"x"})"}, {}, p.uuid());
    push_client_card(s, entry::ToolResult{a, "file.txt", std::nullopt, std::nullopt, false, std::nullopt, true});
    push_client_card(s, entry::ToolResult{b, "match", std::nullopt, std::nullopt, false, std::nullopt, true});
    push_local_message(s, entry::AssistantMessage{{{core::ContentBlock::Text{"Done.", std::nullopt}}}}, {}, p.uuid());
    push_runtime_note(s, NoteKind::notice, "note");
    s.turn_timers[p] = TurnTimer{};
  }
  return s;
}

void BM_CardKeys(benchmark::State& st) {
  const AppState s = conversation(10000);
  const ConversationView view = ConversationView::from_app_state(s);
  for (auto _ : st) benchmark::DoNotOptimize(card_keys(view, DeriveOptions{true, true}));
  st.counters["entries"] = static_cast<double>(s.cards.size());
}
BENCHMARK(BM_CardKeys)->Unit(benchmark::kMillisecond);

// Navigation derives the card list on every key: `card_keys` and `navigation_card_keys` over a
// conversation of 2,000 cards (goal: under 1 ms each).
// The fewest whole turns that make at least `cards` cards.
AppState conversation_of_cards(std::size_t cards) {
  for (std::size_t entries = cards / 2;; entries += 8) {
    AppState s = conversation(entries);
    if (card_keys(ConversationView::from_app_state(s), DeriveOptions{true, true}).size() >= cards) return s;
  }
}
void BM_CardKeys2000Cards(benchmark::State& st) {
  const AppState s = conversation_of_cards(2000);
  const ConversationView view = ConversationView::from_app_state(s);
  for (auto _ : st) benchmark::DoNotOptimize(card_keys(view, DeriveOptions{true, true}));
  st.counters["cards"] = static_cast<double>(card_keys(view, DeriveOptions{true, true}).size());
}
BENCHMARK(BM_CardKeys2000Cards)->Unit(benchmark::kMicrosecond);
void BM_NavigationCardKeys2000Cards(benchmark::State& st) {
  const AppState s = conversation_of_cards(2000);
  const ConversationView view = ConversationView::from_app_state(s);
  for (auto _ : st) benchmark::DoNotOptimize(navigation_card_keys(view, DeriveOptions{true, true}));
  st.counters["cards"] = static_cast<double>(navigation_card_keys(view, DeriveOptions{true, true}).size());
}
BENCHMARK(BM_NavigationCardKeys2000Cards)->Unit(benchmark::kMicrosecond);

void BM_CardRevision(benchmark::State& st) {
  const AppState s = conversation(10000);
  const ConversationView view = ConversationView::from_app_state(s);
  std::vector<CardSlot> slots = card_keys(view, DeriveOptions{true, true});
  slots.resize(std::min<std::size_t>(slots.size(), 10000));
  const SubagentCardPrompts prompts = build_subagent_prompt_index(view);
  for (auto _ : st) {
    std::uint32_t all = 0;
    for (const CardSlot& slot : slots) all ^= card_revision(slot, view, prompts);
    benchmark::DoNotOptimize(all);
  }
  st.counters["cards"] = static_cast<double>(slots.size());
}
BENCHMARK(BM_CardRevision)->Unit(benchmark::kMillisecond);

void BM_ContentFingerprint100KiB(benchmark::State& st) {
  AppState s;
  std::vector<core::ContentBlock> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back({core::ContentBlock::Text{std::string(1024, 'a' + i % 26), std::nullopt}});
  push_client_card(s, entry::AssistantMessage{std::move(blocks)});
  const ConversationView view = ConversationView::from_app_state(s);
  CardSlot slot;
  slot.kind = CardKind::AgentResponse;
  slot.range_start = 0;
  slot.range_end = 99;
  for (auto _ : st) benchmark::DoNotOptimize(card_content_fingerprint(slot, view));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 100 * 1024);
}
BENCHMARK(BM_ContentFingerprint100KiB)->Unit(benchmark::kMicrosecond);

// 1,000 expanded tool cards follow their calls after one note at the front shifts every index.
void BM_Carry1000ExpandedKeys(benchmark::State& st) {
  const AppState before = conversation(4000);
  const AppState after = conversation(4000, 1);
  const ConversationView old_view = ConversationView::from_app_state(before);
  const ConversationView new_view = ConversationView::from_app_state(after);
  const CardIdentityMap old_map = identity_map_for_slots(card_keys(old_view, {true, true}), old_view);
  const CardIdentityMap new_map = identity_map_for_slots(card_keys(new_view, {true, true}), new_view);
  const CardIdentityMap none;
  CardExpansion expanded;
  for (const auto& [key, identity] : old_map) {
    if (expanded.expanded.size() == 1000) break;
    expanded.expanded.insert(key);
  }
  for (auto _ : st) {
    CardExpansion e = expanded;
    std::optional<CardKey> focus;
    carry_card_state_by_identity(e, focus, {old_map, none}, {new_map, none});
    benchmark::DoNotOptimize(e);
  }
  st.counters["keys"] = static_cast<double>(expanded.expanded.size());
  st.counters["identities"] = static_cast<double>(old_map.size());
}
BENCHMARK(BM_Carry1000ExpandedKeys)->Unit(benchmark::kMillisecond);

const tui_theme::Theme& bench_theme() {
  static const tui_theme::Theme theme =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return theme;
}

AppState notes(std::size_t count, int lines_each) {
  AppState s;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (int l = 0; l < lines_each; ++l) text += fmt::format("{}note {} line {} with a few more words", l ? "\n" : "", i, l);
    push_runtime_note(s, NoteKind::notice, std::move(text));
  }
  return s;
}

void BM_LayoutCold(benchmark::State& st) {
  const AppState base = notes(10000, 3);
  for (auto _ : st) {
    st.PauseTiming();
    AppState s = base;
    LayoutCacheState cache;
    st.ResumeTiming();
    benchmark::DoNotOptimize(layout_cards(cache, ConversationView::from_app_state(s), s, bench_theme(), {}, 120));
  }
}
BENCHMARK(BM_LayoutCold)->Unit(benchmark::kMillisecond);

void BM_LayoutWarm(benchmark::State& st) {
  AppState s = notes(10000, 3);
  LayoutCacheState cache;
  layout_cards(cache, ConversationView::from_app_state(s), s, bench_theme(), {}, 120);
  for (auto _ : st) benchmark::DoNotOptimize(layout_cards(cache, ConversationView::from_app_state(s), s, bench_theme(), {}, 120));
  st.counters["hits"] = cache.hits;
}
BENCHMARK(BM_LayoutWarm)->Unit(benchmark::kMicrosecond);

void BM_LayoutAfterWidthChange(benchmark::State& st) {
  AppState s = notes(10000, 3);
  LayoutCacheState cache;
  layout_cards(cache, ConversationView::from_app_state(s), s, bench_theme(), {}, 120);
  const std::uint64_t wraps = wraps_computed();
  std::uint16_t width = 120;
  for (auto _ : st) {
    width = width == 120 ? 100 : 120;
    cache.stash = cache.tier1;
    benchmark::DoNotOptimize(layout_cards(cache, ConversationView::from_app_state(s), s, bench_theme(), {}, width));
  }
  st.counters["wraps"] = static_cast<double>(wraps_computed() - wraps);
}
BENCHMARK(BM_LayoutAfterWidthChange)->Unit(benchmark::kMillisecond);

void percentiles(benchmark::State& st, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  st.counters["p50_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// 1,000 notes of ten lines at 200x60; `resize` alternates 200 and 170 columns every frame.
void frame_bench(benchmark::State& st, bool resize) {
  AppState s = notes(1000, 10);
  ConversationSurfaceState surface;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  std::uint16_t width = 200;
  const auto frame = [&] {
    s.viewport.hit_map.clear();
    render_conversation_surface(surface, ::ow::tui::Rect{0, 0, width, 60}, buffer, ConversationView::from_app_state(s), s,
                                bench_theme(), {});
  };
  for (int i = 0; i < 3; ++i) frame();
  std::vector<double> micros;
  for (auto _ : st) {
    if (resize) width = width == 200 ? 170 : 200;
    const auto started = std::chrono::steady_clock::now();
    frame();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  percentiles(st, micros);
}
void BM_FrameSteady200x60(benchmark::State& st) { frame_bench(st, false); }
void BM_FrameAfterResize200x60(benchmark::State& st) { frame_bench(st, true); }
BENCHMARK(BM_FrameSteady200x60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameAfterResize200x60)->Unit(benchmark::kMicrosecond);

std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// 1,000 turns of ten stream events (a prompt and its answer: 2,000 cards), every card drawn once.
void BM_ResidentAfter10000Events(benchmark::State& st) {
  for (auto _ : st) {
    const std::uint64_t before = resident_kib();
    rt::Instant now(std::chrono::seconds(1000));
    base::Timestamp utc{1'767'225'600, 0};
    AppState s = new_demo(now);
    std::uint64_t seq = 0, events = 0;
    const auto event = [&](const std::string& e) {
      const std::string line = fmt::format(
          R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{}}})", ++seq, e);
      now += std::chrono::milliseconds(1);
      apply_client_event(s, client::parse_sse_event(line).value(), ReduceClock{now, utc});
      ++events;
    };
    for (std::size_t turn = 0; turn < 1000; ++turn) {
      const std::string p = fmt::format("0190a5a4-0000-7000-8000-{:012x}", turn + 1);
      apply_prompt_accepted_at(s, fmt::format("question {}", turn), core::PromptId::parse(p).value(), {}, now, utc);
      event(fmt::format(R"({{"type":"message_start","prompt_id":"{}"}})", p));
      event(fmt::format(R"({{"type":"content_block_start","prompt_id":"{}","block_index":0,"block_type":{{"type":"text"}}}})", p));
      for (int d = 0; d < 6; ++d) {
        event(fmt::format(
            R"({{"type":"content_block_delta","prompt_id":"{}","block_index":0,"delta":{{"type":"text","text":"a few words of the reply, and a few more. "}}}})",
            p));
      }
      event(fmt::format(R"({{"type":"content_block_stop","prompt_id":"{}","block_index":0}})", p));
      event(fmt::format(R"({{"type":"message_complete","prompt_id":"{}"}})", p));
    }
    ConversationSurfaceState surface;
    ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
    const auto frame = [&] {
      s.viewport.hit_map.clear();
      render_conversation_surface(surface, buffer.area(), buffer, ConversationView::from_app_state(s), s, bench_theme(), {});
    };
    frame();
    for (std::uint32_t offset = 0; offset < s.viewport.conversation_max_scroll; offset += 50) {
      s.viewport.conversation_scroll_offset = offset;
      frame();
    }
    st.counters["events"] = static_cast<double>(events);
    st.counters["cards"] = static_cast<double>(s.cards.size());
    st.counters["rss_growth_MiB"] = static_cast<double>(resident_kib() - before) / 1024.0;
    st.counters["rss_MiB"] = static_cast<double>(resident_kib()) / 1024.0;
    st.counters["wrapped_bytes"] = static_cast<double>(s.viewport.wrapped_body_cache_bytes);
    st.counters["budget_bytes"] = static_cast<double>(kWrappedBodyBudget);
  }
}
BENCHMARK(BM_ResidentAfter10000Events)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The conversation surface's per-derivation costs: the full card list (`card_keys`) over 10,000
// entries, `card_revision` for 10,000 cards, the content fingerprint of one 100 KiB assistant
// message, and a carry of 1,000 expanded keys across a re-indexing of the entries.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/surface/card_identity.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"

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
    push_client_card(s, entry::ToolResult{a, "file.txt", std::nullopt, std::nullopt, false});
    push_client_card(s, entry::ToolResult{b, "match", std::nullopt, std::nullopt, false});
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

}  // namespace

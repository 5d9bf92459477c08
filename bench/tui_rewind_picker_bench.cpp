// The rewind picker is built when Esc is pressed twice: from_app_state over a conversation of
// 10,000 entries (a prompt, an answer, a tool call and its result, repeated; every tenth turn
// asks a question), every card read from history.
#include <benchmark/benchmark.h>

#include "cli/tui/popups/rewind_picker.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {
namespace {

AppState conversation(std::size_t entries) {
  AppState state;
  const base::Timestamp at{1'800'000'000, 0};
  for (std::uint64_t raw = 1; state.cards.size() < entries; raw += 3) {
    const auto identity = [&](std::uint64_t i) { return HistoryItemIdentity{"raw:" + std::to_string(i), i}; };
    push_card_with_identity_and_id(state, identity(raw), core::PromptId::new_v7(),
                                   entry::UserPrompt{"prompt number " + std::to_string(raw) + "\nwith a second line"},
                                   CardMeta{}, at);
    push_card_with_identity(state, identity(raw + 1),
                            entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{
                                std::string(300, 'a') + " the answer runs on past the preview", std::nullopt}}}},
                            CardMeta{});
    const bool question = raw % 30 == 1;
    push_card_with_identity(state, identity(raw + 2),
                            entry::ToolCall{"c" + std::to_string(raw), question ? "ask_user_question" : "shell_exec",
                                            question ? R"({"questions":[{"question":"Which one?"}]})" : "{}"},
                            CardMeta{});
    push_card_with_identity(state, identity(raw + 3), entry::ToolResult{"c" + std::to_string(raw), "ok"}, CardMeta{});
  }
  return state;
}

void BM_RewindPickerFromAppState(benchmark::State& bench) {
  const AppState state = conversation(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    auto picker = rewind_picker::from_app_state(state);
    benchmark::DoNotOptimize(picker);
  }
}
BENCHMARK(BM_RewindPickerFromAppState)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ow::cli::tui

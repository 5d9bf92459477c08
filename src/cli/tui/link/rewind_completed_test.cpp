#include <gtest/gtest.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {
namespace {

using E = TuiExternalEvent;

E::RewindCompleted completed(RewindTarget target, std::optional<std::string> label = std::nullopt) {
  return E::RewindCompleted{std::move(label), std::move(target), std::unexpected(std::string())};
}

TEST(RewindCompleted, TargetTexts) {
  struct Row {
    std::string prompt;
    std::string text;
  };
  const Row rows[] = {
      {std::string(48, 'a'), "prompt \"" + std::string(48, 'a') + "\""},
      {std::string(49, 'b'), "prompt \"" + std::string(48, 'b') + "...\""},
      {"  first  \r\n" + std::string(80, 'c'), "prompt \"first\""},
      {"é" + std::string(48, 'd'), "prompt \"é" + std::string(47, 'd') + "...\""},
  };
  for (const Row& row : rows) {
    AppState state;
    const core::PromptId id = core::PromptId::new_v7();
    push_card_with_identity_and_id(state, HistoryItemIdentity{"raw:1", 1}, id, entry::UserPrompt{row.prompt}, CardMeta{},
                                   base::Timestamp{});
    EXPECT_EQ(rewind_target_text(state, completed(id)), row.text) << row.prompt;
  }
  AppState empty;
  EXPECT_EQ(rewind_target_text(empty, completed(core::PromptId::new_v7())), "prompt \"\"") << "an unknown prompt";
  EXPECT_EQ(rewind_target_text(empty, completed(std::uint64_t{7})), "message 7");
  EXPECT_EQ(rewind_target_text(empty, completed(std::uint64_t{7}, "prompt \"two\"")), "prompt \"two\"");
}

TEST(RewindCompleted, TheRequestNamesOneTargetAndTheFourDomains) {
  const std::vector<std::string> domains{"conversation", "todos", "flags", "notifications"};
  const core::RewindRequest by_index = build_rewind_request(std::uint64_t{3}, "c-q");
  EXPECT_EQ(by_index.to_message_index, 3u);
  EXPECT_FALSE(by_index.to_prompt_id);
  ASSERT_TRUE(by_index.reask_question);
  EXPECT_EQ(by_index.reask_question->call_id, "c-q");
  EXPECT_EQ(by_index.domains, domains);

  const core::PromptId id = core::PromptId::new_v7();
  const core::RewindRequest by_prompt = build_rewind_request(id, std::nullopt);
  EXPECT_FALSE(by_prompt.to_message_index);
  EXPECT_EQ(by_prompt.to_prompt_id, id);
  EXPECT_FALSE(by_prompt.reask_question);
  EXPECT_EQ(by_prompt.domains, domains);
}

}  // namespace
}  // namespace ow::cli::tui

#include <gtest/gtest.h>

#include "core/message/tool_batches.hpp"

namespace ow::core {
namespace {

const PromptId kPrompt = *PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b");
const base::Timestamp kNow{1800000000, 0};

Message assistant(std::vector<std::string> tool_ids) {
  Message::Assistant a{{}, kPrompt, {}, std::nullopt, false};
  a.blocks.push_back(ContentBlock{ContentBlock::Text{"calling", std::nullopt}});
  for (auto& id : tool_ids) a.blocks.push_back(ContentBlock{ContentBlock::ToolUse{std::move(id), "bash", nullptr, {}}});
  return {std::move(a)};
}
Message results(std::vector<std::string> ids) {
  Message::ToolResult r{{}, kPrompt, {}};
  for (auto& id : ids) r.results.push_back(ToolResult{std::move(id), ToolResultContent::text("ok"), std::nullopt, {}, {}});
  return {std::move(r)};
}
Message user() { return {Message::User{"next", kPrompt, MessageUserKind::human, {}}}; }
Message reminder() { return {Message::ToolExposureReminder{"tools changed", {}}}; }
Message hidden() { return {Message::TurnOutcomeV1{kPrompt, TurnOutcomeKnown::completed, {}, std::nullopt}}; }
Message cancelled(std::vector<std::string> ids) {
  Message::ToolResult r{{}, kPrompt, kNow};
  for (auto& id : ids)
    r.results.push_back(ToolResult{std::move(id), ToolResultContent::text("tool execution cancelled by user"), true, {}, {}});
  return {std::move(r)};
}

TEST(DanglingToolUses, RepairInsertsCancelledResultsAfterTheCall) {
  struct Case {
    std::string what;
    std::vector<Message> history;
    std::vector<Message> repaired;   // empty: unchanged
    std::size_t inserted;
  };
  const std::vector<Case> cases = {
      {"all answered", {user(), assistant({"a", "b"}), results({"a", "b"}), user()}, {}, 0},
      {"no tool uses", {user(), assistant({}), user()}, {}, 0},
      {"one of two answered",
       {user(), assistant({"a", "b"}), results({"b"}), user()},
       {user(), assistant({"a", "b"}), cancelled({"a"}), results({"b"}), user()},
       1},
      {"reminders and hidden entries keep the batch open",
       {assistant({"a"}), reminder(), hidden(), results({"a"})}, {}, 0},
      {"a user turn closes the batch", {assistant({"a"}), user(), results({"a"})},
       {assistant({"a"}), cancelled({"a"}), user(), results({"a"})}, 1},
      {"unanswered at the end", {user(), assistant({"x", "y"})}, {user(), assistant({"x", "y"}), cancelled({"x", "y"})}, 1},
      {"a new assistant message closes the batch",
       {assistant({"a"}), assistant({"b"}), results({"b"})},
       {assistant({"a"}), cancelled({"a"}), assistant({"b"}), results({"b"})},
       1},
      {"two dangling batches", {assistant({"a"}), user(), assistant({"b"})},
       {assistant({"a"}), cancelled({"a"}), user(), assistant({"b"}), cancelled({"b"})}, 2},
  };
  for (const auto& c : cases) {
    std::vector<Message> history = c.history;
    EXPECT_EQ(repair_all_dangling_tool_uses(history, kNow), c.inserted) << c.what;
    EXPECT_EQ(history, c.repaired.empty() ? c.history : c.repaired) << c.what;
  }
}

TEST(DanglingToolUses, Visibility) {
  EXPECT_EQ(history_visibility(user()), HistoryVisibility::Conversation);
  EXPECT_EQ(history_visibility(reminder()), HistoryVisibility::Reminder);
  EXPECT_EQ(history_visibility(hidden()), HistoryVisibility::Hidden);
  EXPECT_EQ(history_visibility(Message{Message::ContextCleared{"build", std::nullopt, {}}}),
            HistoryVisibility::ContextCleared);
  Message::LocalCommand local{"ls", "", "", 0, false, kPrompt, {}};
  EXPECT_EQ(history_visibility(Message{local}), HistoryVisibility::Hidden);
  local.shared_with_agent = true;
  EXPECT_EQ(history_visibility(Message{local}), HistoryVisibility::Conversation);
}

}  // namespace
}  // namespace ow::core

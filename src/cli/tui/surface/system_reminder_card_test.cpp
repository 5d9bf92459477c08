#include "cli/tui/surface/system_reminder_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/card_drawing_testing.hpp"
#include "core/message/renderings.hpp"

namespace ow::cli::tui::system_reminder_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using Rows = std::vector<std::string>;

entry::SystemReminder reminder(std::string_view reason, std::string body = "the body", std::string name = "todo") {
  return entry::SystemReminder{std::move(name), reminder_reason(reason), "key", std::move(body)};
}

constexpr std::string_view kCompaction =
    "automatic context compaction failed repeatedly — use `/compact` to retry manually, rewind to an earlier point, "
    "or use `/clear` to start with a fresh context before continuing.";

TEST(SystemReminderCard, WarningSentences) {
  struct Case {
    const char* name;
    std::string reason;
    std::string body;
    std::optional<std::string> sentence;
  };
  const std::vector<Case> cases{
      {"reasoning loop", R"({"type":"reasoning_loop_turn_escalation","turn_detections":3})", "b",
       "extended reasoning stalled 3 times in this turn — recovery retried automatically; if this repeats, switch "
       "models or simplify the request"},
      {"repeated calls", R"({"type":"repeated_identical_tool_calls","consecutive_calls":4})", "b",
       "repeated identical tool calls — the same call ran 4 times without progress; try a different tool or "
       "different arguments"},
      {"compaction", "compaction_escalation", "b", std::string(kCompaction)},
      {"degraded shows its own body", "model_group_degraded", "**fast** group degraded", "**fast** group degraded"},
      {"lsp server missing",
       R"({"type":"lsp_server_missing","server_id":"pyright","command":"pyright-langserver","aliases":["py"],"file_type":"py"})",
       "b", core::format_lsp_server_missing_message("pyright", "pyright-langserver", {"py"}, "py")},
      {"session resumed is quiet", "session_resumed", "b", std::nullopt},
      {"an unknown reason is quiet", "some_future_reason", "b", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(system_reminder_warning(reminder_reason(k.reason), k.body), k.sentence) << k.name;
  }
}

TEST(SystemReminderCard, CompactionEscalationAt40Columns) {
  const DrawnCard drawn = draw_entry_card(reminder("compaction_escalation"), 40);
  const tui_text::CachedBody wrapped = wrap_warning_text(kCompaction, card_theme(), 40);
  ASSERT_GT(wrapped.rows.size(), 2u);
  EXPECT_EQ(drawn.body_height, wrapped.rows.size() - 1);
  EXPECT_EQ(drawn.rows.size(), wrapped.rows.size());
  EXPECT_EQ(drawn.rows.front(), "automatic context compaction failed");
  // Collapsed or not, the sentence is shown whole, without an indicator.
  EXPECT_EQ(draw_entry_card(reminder("compaction_escalation"), 40, {.expanded = true}).rows, drawn.rows);
  EXPECT_TRUE(tk::testing::matches_snapshot(drawn.buffer, snapshot("reminder_compaction_escalation_40")));
}

TEST(SystemReminderCard, OneRowSentenceHasNoBody) {
  const DrawnCard drawn = draw_entry_card(reminder("model_group_degraded", "group degraded"), 40);
  EXPECT_EQ(drawn.body_height, 0);
  EXPECT_EQ(drawn.rows, Rows{"group degraded"});
  // Shown as the sentence, not as markdown, in the warning colour.
  const DrawnCard marked = draw_entry_card(reminder("model_group_degraded", "**x**"), 40);
  EXPECT_EQ(marked.rows, Rows{"**x**"});
  EXPECT_EQ(marked.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::Yellow));
}

TEST(SystemReminderCard, QuietReminderCollapsedAndExpanded) {
  const DrawnCard collapsed = draw_entry_card(reminder("session_resumed", "Resumed **here**", "resume"), 40);
  EXPECT_EQ(collapsed.rows, Rows{"System reminder `resume` ▸"});
  EXPECT_EQ(collapsed.body_height, 0);
  const DrawnCard expanded = draw_entry_card(reminder("session_resumed", "Resumed **here**", "resume"), 40, {.expanded = true});
  EXPECT_EQ(expanded.rows, (Rows{"System reminder `resume` ▾", "Resumed here"}));
  EXPECT_TRUE(tk::testing::matches_snapshot(expanded.buffer, snapshot("reminder_quiet_expanded")));
}

TEST(SystemReminderCard, WarningReasonsFromHistoryToo) {
  // The reason with its data, as a history snapshot carries it, reads the same as the live one.
  const auto reason = rl::from_json<core::SystemReminderReason>(
      R"({"type":"repeated_identical_tool_calls","consecutive_calls":5})");
  const DrawnCard drawn = draw_entry_card(entry::SystemReminder{"loop", reason, "k", "b"}, 200);
  EXPECT_EQ(drawn.rows, Rows{"repeated identical tool calls — the same call ran 5 times without progress; try a "
                             "different tool or different arguments"});
}

TEST(SystemReminderCard, OtherEntryDrawsNothing) {
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  const ConversationView view = c.view();
  const SystemReminderCard card(CardKey{}, 0);
  CardRenderContext context;
  context.view = &view;
  context.expanded = 1;
  EXPECT_FALSE(system_reminder_card_entry(card, view));
  EXPECT_EQ(card.body_height(40, 0, context), 0);
  tk::Buffer buffer(tk::Rect{0, 0, 10, 1});
  card.render_head({0, 0, 10, 1}, buffer, context);
  EXPECT_EQ(buffer_rows(buffer), Rows{""});
}

}  // namespace
}  // namespace ow::cli::tui::system_reminder_card_test

#include "cli/tui/popups/rewind_picker.hpp"

#include <gtest/gtest.h>

#include "cli/tui/popups/rewind_confirmation.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace rewind_test {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCode;
using tk::KeyCodeKind;
using tk::KeyEvent;

KeyEvent key(KeyCodeKind kind) { return KeyEvent{KeyCode(kind)}; }
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::character(c)}; }

const base::Timestamp kNow{1'800'000'000, 0};

// A conversation built card by card, each card read from history row `raw`.
struct Conversation {
  AppState state;
  void prompt(std::string text, std::uint64_t raw, base::Timestamp at = kNow) {
    push_card_with_identity_and_id(state, HistoryItemIdentity{"raw:" + std::to_string(raw), raw}, core::PromptId::new_v7(),
                                   entry::UserPrompt{std::move(text)}, CardMeta{}, at);
  }
  void card(ConversationEntry entry, std::optional<std::uint64_t> raw) {
    if (raw) {
      push_card_with_identity(state, HistoryItemIdentity{"raw:" + std::to_string(*raw), *raw}, std::move(entry), CardMeta{});
    } else {
      push_local_message(state, std::move(entry), CardMeta{}, std::nullopt);
    }
  }
  void answer(std::string text, std::uint64_t raw) {
    card(entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}}}, raw);
  }
  void note(NoteKind kind, std::string text, std::optional<std::uint64_t> raw) {
    card(entry::SystemEvent{kind, std::move(text)}, raw);
  }
};

const std::string kQuestionInput =
    R"({"questions":[{"id":"a","question":"Which colour?"},{"id":"b","question":"Why?"}]})";

TEST(RewindPicker, PreviewsAndAges) {
  struct Row {
    std::string text, preview;
  };
  const Row previews[] = {
      {std::string(200, 'x'), std::string(48, 'x') + "..."},
      {std::string(48, 'y'), std::string(48, 'y')},
      {"  two\n\n  lines\t here ", "two lines here"},
      {"bell\a and \x1b[31m", "bell and [31m"},
  };
  for (const Row& row : previews) EXPECT_EQ(rewind_preview_text(row.text), row.preview) << row.text;

  const std::pair<std::int64_t, std::string_view> ages[] = {
      {0, "just now"},          {59, "just now"},        {60, "1 minute ago"},  {119, "1 minute ago"},
      {120, "2 minutes ago"},   {3599, "59 minutes ago"}, {3600, "1 hour ago"}, {7200, "2 hours ago"},
      {86'399, "23 hours ago"}, {86'400, "1 day ago"},   {172'800, "2 days ago"},
  };
  for (const auto& [seconds, text] : ages) EXPECT_EQ(rewind_age_text(seconds), text) << seconds;
}

// A prompt is listed as it was typed, not with the reference tags the daemon resolved it to.
TEST(RewindPicker, APromptIsLabelledAsTyped) {
  Conversation c;
  c.prompt(R"(summarise <ostrawind-ref type="file" name="src/calc.py"/> please)", 1);
  const std::optional<RewindPickerState> picker = rewind_picker::from_app_state(c.state);
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->entries.size(), 1u);
  EXPECT_EQ(picker->entries[0].label, "summarise @src/calc.py please");
  EXPECT_EQ(rewind_card_label(c.state, 0), "summarise @src/calc.py please");
}

TEST(RewindPicker, NoQualifyingEntryGivesNoPicker) {
  Conversation c;
  c.note(NoteKind::notice, "created session", 0);
  c.answer("hello", 3);
  c.card(entry::ToolCall{"c1", "ask_user_question", kQuestionInput}, std::nullopt);  // no anchor record
  c.card(entry::CompactionMarker{"k", "summary"}, 0);                                // anchor 0
  EXPECT_FALSE(rewind_picker::from_app_state(c.state));
}

TEST(RewindPicker, EntriesTargetsAndSummaries) {
  Conversation c;
  c.prompt("\nfirst line", 1, base::Timestamp{kNow.seconds - 120, 0});  // 0
  c.answer(std::string(200, 'a'), 2);                                     // 1
  c.card(entry::ToolCall{"c-q", "ask_user_question", kQuestionInput}, 3);  // 2
  c.card(entry::ToolResult{"c-q", "red"}, 4);                             // 3
  c.note(NoteKind::model_switched, "Model switched", 5);                  // 4
  c.note(NoteKind::model_switched, "Model switched", 6);                  // 5
  c.note(NoteKind::facet_switched, "Facet switched from build to plan.", 7);  // 6
  c.card(entry::CompactionMarker{"k", ""}, 8);                           // 7
  c.card(entry::ContextClear{}, 9);                                        // 8
  c.prompt("second", 10);                                                  // 9
  c.card(entry::AssistantError{"boom"}, 11);                              // 10

  const std::optional<RewindPickerState> picker = rewind_picker::from_app_state(c.state);
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->entries.size(), 6u);
  EXPECT_EQ(picker->selected, 5u);
  const auto& e = picker->entries;

  // A prompt starting with a blank line is labelled with that empty line; it counts what
  // follows it only.
  EXPECT_EQ(e[0].label, "");
  EXPECT_EQ(e[0].conversation_index, 0u);
  EXPECT_TRUE(std::holds_alternative<core::PromptId>(e[0].target));
  EXPECT_EQ(e[0].time, (base::Timestamp{kNow.seconds - 120, 0}));
  EXPECT_EQ(e[0].summary.assistant, 2u);
  EXPECT_EQ(e[0].summary.tool, 1u);
  EXPECT_EQ(e[0].summary.compaction, 1u);
  EXPECT_EQ(e[0].summary.previews,
            (std::vector<std::string>{"assistant: " + std::string(37, 'a') + "...", "tool: ask_user_question",
                                      "compaction:"}));

  EXPECT_TRUE(e[1].reask);
  EXPECT_EQ(e[1].label, "Which colour? (+1 more)");
  EXPECT_EQ(e[1].target, (RewindTarget{std::uint64_t{2}}));
  EXPECT_EQ(e[1].summary.tool, 1u) << "the question counts itself";

  // The facet switch takes the anchor of the earlier of the two model switches before it.
  EXPECT_EQ(e[2].label, "Facet switched from build to plan.");
  EXPECT_EQ(e[2].detail, "facet switch: build → plan");
  EXPECT_EQ(e[2].anchor, 5u);
  EXPECT_EQ(e[2].target, (RewindTarget{std::uint64_t{4}}));

  EXPECT_EQ(e[3].label, "Compaction summary");
  EXPECT_EQ(e[3].summary.compaction, 1u) << "the compaction counts itself";
  EXPECT_EQ(e[4].label, "Context cleared");
  EXPECT_EQ(e[5].label, "second");
  EXPECT_EQ(e[5].summary.previews, std::vector<std::string>{"assistant error: boom"});
}

TEST(RewindPicker, AModelSwitchWithoutARecordEndsTheWalk) {
  Conversation c;
  c.prompt("p", 1);
  c.note(NoteKind::model_switched, "Model switched", std::nullopt);
  c.note(NoteKind::model_switched, "Model switched", 6);
  c.note(NoteKind::facet_switched, "Facet switched from a to b.", 7);
  const auto picker = rewind_picker::from_app_state(c.state);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->entries.back().anchor, 7u);
}

TEST(RewindPicker, KeysMoveSelectAndCloseAtTheEnds) {
  RewindPickerState p;
  for (int i = 0; i < 3; ++i) {
    RewindPickerEntry e;
    e.target = std::uint64_t(i);
    e.conversation_index = static_cast<std::size_t>(i);
    p.entries.push_back(e);
  }
  p.selected = 2;
  EXPECT_EQ(rewind_picker::handle_key(p, key(KeyCodeKind::Down)).key, RewindPickerKey::not_handled);
  EXPECT_EQ(rewind_picker::handle_key(p, key(KeyCodeKind::Up)).key, RewindPickerKey::handled);
  EXPECT_EQ(rewind_picker::handle_key(p, key(KeyCodeKind::Up)).key, RewindPickerKey::handled);
  EXPECT_EQ(rewind_picker::handle_key(p, key(KeyCodeKind::Up)).key, RewindPickerKey::not_handled);
  EXPECT_EQ(rewind_picker::handle_key(p, ch(U'x')).key, RewindPickerKey::not_handled);
  EXPECT_EQ(rewind_picker::handle_key(p, key(KeyCodeKind::Esc)).key, RewindPickerKey::close);
  const RewindPickerKeyResult chosen = rewind_picker::handle_key(p, key(KeyCodeKind::Enter));
  ASSERT_EQ(chosen.key, RewindPickerKey::selected);
  EXPECT_EQ(chosen.selection->target, (RewindTarget{std::uint64_t{0}}));
}

TEST(RewindPicker, TenEntriesInTwelveRowsShowTheLastFour) {
  RewindPickerState p;
  for (int i = 0; i < 10; ++i) {
    RewindPickerEntry e;
    e.label = "entry " + std::to_string(i);
    e.target = std::uint64_t(i);
    if (i >= 8) e.time = base::Timestamp{kNow.seconds - (i == 8 ? 119 : 120), 0};
    p.entries.push_back(e);
  }
  p.selected = 9;
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  tk::Buffer buffer(tk::Rect{0, 0, 50, 14});
  rewind_picker::render(p, tk::Rect{0, 0, 50, 14}, buffer, theme, kNow);
  EXPECT_EQ(p.scroll, 6u);
  EXPECT_TRUE(tk::testing::matches_snapshot(buffer, OW_SOURCE_DIR "/src/cli/tui/popups/testdata/rewind_picker_ten.snap"));
}

RewindConfirmationState confirmation_of(RewindSummary summary, std::optional<std::string> reask) {
  RewindConfirmationState c;
  c.summary = std::move(summary);
  c.reask_question = std::move(reask);
  c.target = std::uint64_t{4};
  c.target_index = 7;
  c.target_label = "summarise @src/calc.py please";
  return c;
}

std::string dialog_text(const RewindConfirmationState& c) {
  const tui_theme::Theme theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  std::string out;
  for (const tk::Line& line : rewind_confirmation::dialog(c, theme).body) {
    for (const tk::Span& span : line.spans) out += span.content;
    out += "\n";
  }
  return out;
}

TEST(RewindConfirmation, BodyRows) {
  EXPECT_EQ(dialog_text(confirmation_of({}, std::nullopt)),
            "Rewind to summarise @src/calc.py please\n\nWill remove 0 assistant, 0 tool, 0 compaction\n"
            "No later assistant/tool/compaction rows.\n");
  RewindConfirmationState reask = confirmation_of(RewindSummary{{"tool: ask_user_question"}, 0, 1, 0}, "c-q");
  reask.anchor_detail = "facet switch: a → b";
  EXPECT_EQ(dialog_text(reask),
            "Anchor facet switch: a → b\nRewind to summarise @src/calc.py please\n\nWill remove 0 assistant, 1 tool, "
            "0 compaction\n"
            "- tool: ask_user_question\n\nRewinding will re-ask this question.\n");
}

TEST(RewindConfirmation, OpensOnCancelAndTheEdgesAreNotHandled) {
  using O = rewind_confirmation::Outcome;
  struct Row {
    std::uint64_t choice;
    KeyEvent key;
    O outcome;
  };
  const Row rows[] = {
      {1, key(KeyCodeKind::Enter), O::cancel},      {1, key(KeyCodeKind::Down), O::not_handled},
      {1, key(KeyCodeKind::Up), O::handled},        {0, key(KeyCodeKind::Up), O::not_handled},
      {0, key(KeyCodeKind::Enter), O::confirm},     {1, ch(U'1'), O::confirm},
      {0, ch(U'2'), O::cancel},                     {0, key(KeyCodeKind::Esc), O::cancel},
      {1, ch(U'x'), O::not_handled},
  };
  for (const Row& row : rows) {
    RewindConfirmationState c = confirmation_of({}, std::nullopt);
    EXPECT_EQ(c.choice, 1u);
    c.choice = row.choice;
    EXPECT_EQ(rewind_confirmation::handle_key(c, row.key), row.outcome) << row.choice;
  }
}

TEST(RewindConfirmation, FromTheFocusedCard) {
  Conversation c;
  c.prompt("one", 1);                                                    // 0
  c.answer("a", 2);                                                      // 1
  c.card(entry::ToolCall{"c-q", "ask_user_question", kQuestionInput}, 3);  // 2
  c.answer("b", 3);                                                      // 3 (same row)

  c.state.navigation_selected = CardKey::entry(0, 0);
  auto prompt = rewind_confirmation::for_selected_card(c.state);
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(std::holds_alternative<core::PromptId>(prompt->target));
  EXPECT_EQ(prompt->summary.assistant, 2u);
  EXPECT_FALSE(prompt->reask_question);
  EXPECT_EQ(prompt->choice, 1u);

  c.state.navigation_selected = CardKey::entry(2, 0);
  auto question = rewind_confirmation::for_selected_card(c.state);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->target, (RewindTarget{std::uint64_t{2}}));
  EXPECT_EQ(question->reask_question, "c-q");
  EXPECT_EQ(question->summary.tool, 1u);
  EXPECT_EQ(question->summary.assistant, 1u);

  c.state.navigation_selected = CardKey::entry(1, 0);
  EXPECT_FALSE(rewind_confirmation::for_selected_card(c.state)) << "an answer cannot be rewound to";
}

}  // namespace
}  // namespace rewind_test
}  // namespace ow::cli::tui

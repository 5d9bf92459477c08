#include "cli/tui/surface/agent_response_card.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

// Colours that read plainly in the snapshots: body white, muted grey, error red, the unknown
// model family magenta, the indicator cyan.
const tui_theme::Theme& card_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::body, NamedColor::White},
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::error, NamedColor::Red},
          {ThemeToken::family_unknown, NamedColor::Magenta},
          {ThemeToken::expansion_indicator, NamedColor::Cyan},
      });
  return theme;
}

struct Drawn {
  tk::Buffer buffer;
  std::uint16_t head = 0, body = 0;
};

// The card painted head then body at width 40, as tall as it says it is.
Drawn draw(const CardSlot& slot, const ConversationView& view, bool expanded) {
  const std::unique_ptr<Card> card = make_card(slot, &view);
  CardRenderContext context;
  context.theme = &card_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const tui_text::CachedBody body = card->wrap(40, card_theme(), 0, context);
  context.cached_lines = body.rows.data();
  context.cached_line_count = body.rows.size();
  const std::uint16_t head = card->head_height();
  const std::uint16_t rows = card->body_height(40, 0, context);
  Drawn d{tk::Buffer(tk::Rect{0, 0, 40, static_cast<std::uint16_t>(std::max(1, head + rows))}), head, rows};
  card->render_head({0, 0, 40, head}, d.buffer, context);
  card->render_body({0, head, 40, rows}, d.buffer, context);
  tk::testing::TestBackend backend(40, d.buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(d.buffer.area()).diff(d.buffer)));
  d.buffer = backend.buffer();
  return d;
}

std::string row(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.cell({x, y})->symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const tk::Cell& cell_of(const tk::Buffer& b, std::uint16_t x, std::uint16_t y) { return *b.cell({x, y}); }

CardSlot only_slot(const ConversationView& view, CardKind kind) {
  for (const CardSlot& s : card_keys(view, DeriveOptions{.show_thinking = true})) {
    if (s.kind == kind) return s;
  }
  ADD_FAILURE() << "no slot of the kind";
  return {};
}

TEST(AgentResponseCard, ThinkingCollapsedAndExpandedWithItsDuration) {
  Conversation c;
  c.message({thinking("weighing **options**"), text("done")});
  c.state.thinking_durations[0] = {3250};
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, DeriveOptions{.show_thinking = true});
  ASSERT_GE(slots.size(), 2u);
  ASSERT_EQ(slots[0].thinking_flag, 1);

  const Drawn collapsed = draw(slots[0], view, false);
  EXPECT_EQ(collapsed.head, 1);
  EXPECT_EQ(collapsed.body, 0);
  EXPECT_TRUE(tk::testing::matches_snapshot(collapsed.buffer, snapshot("thinking_collapsed")));

  const Drawn expanded = draw(slots[0], view, true);
  EXPECT_TRUE(tk::testing::matches_snapshot(expanded.buffer, snapshot("thinking_expanded")));

  // Without a recorded duration the head is the word alone; the text segment has no head.
  c.state.thinking_durations.clear();
  const ConversationView bare = c.view();
  EXPECT_EQ(row(draw(slots[0], bare, false).buffer, 0), "Thought ▸");
  const Drawn answer = draw(slots[1], bare, false);
  EXPECT_EQ(answer.head, 0);
  EXPECT_EQ(row(answer.buffer, 0), "done");
}

TEST(AgentResponseCard, ThoughtLabels) {
  struct Case {
    std::optional<std::uint64_t> ms;
    const char* want;
  };
  for (const Case& k : {Case{std::nullopt, "Thought"}, Case{3250, "Thought for 3.25s"}, Case{0, "Thought for 0.00s"},
                        Case{999, "Thought for 1.00s"}, Case{61'004, "Thought for 61.00s"}}) {
    EXPECT_EQ(thought_label(k.ms), k.want);
  }
}

TEST(AgentResponseCard, AssistantErrorFirstLineCollapsedWholeExpanded) {
  Conversation c;
  c.add(entry::AssistantError{"\n  \nupstream refused\x1b[2J\nretry later"});
  const ConversationView view = c.view();
  const CardSlot slot = only_slot(view, CardKind::AgentResponse);
  const Drawn collapsed = draw(slot, view, false);
  EXPECT_EQ(collapsed.head, 1);
  EXPECT_TRUE(tk::testing::matches_snapshot(collapsed.buffer, snapshot("assistant_error_collapsed")));
  const Drawn expanded = draw(slot, view, true);
  EXPECT_TRUE(tk::testing::matches_snapshot(expanded.buffer, snapshot("assistant_error_expanded")));
  EXPECT_EQ(make_card(slot, &view)->lifecycle(CardRenderContext{.view = &view}), CardLifecycle::Failed);
}

TEST(AgentResponseCard, CancellationTextIsMutedNotMarkdown) {
  Conversation c;
  c.message({text("  Turn canceled before it produced any visible output.\n")});
  const ConversationView view = c.view();
  const Drawn d = draw(only_slot(view, CardKind::AgentResponse), view, false);
  EXPECT_EQ(row(d.buffer, 0), "  Turn canceled before it produced any");
  EXPECT_EQ((cell_of(d.buffer, 2, 0).fg), tk::Color(NamedColor::DarkGray));
  // The same words inside other text stay markdown.
  Conversation other;
  other.message({text("**Turn canceled before it produced any visible output.** maybe")});
  const ConversationView v2 = other.view();
  const Drawn bold = draw(only_slot(v2, CardKind::AgentResponse), v2, false);
  EXPECT_EQ(row(bold.buffer, 0).substr(0, 4), "Turn");
  EXPECT_NE((cell_of(bold.buffer, 0, 0).fg), tk::Color(NamedColor::DarkGray));
}

TEST(AgentResponseCard, ReasoningLabelsInsideAThinkingSegment) {
  Conversation c;
  c.message({{core::ContentBlock::RedactedThinking{"xx"}},
             {core::ContentBlock::OpenAiReasoningOpaque{"rs_1", "enc", ""}},
             {core::ContentBlock::OpenAiReasoningOpaque{"rs_2", "enc", "a summary"}}});
  const ConversationView view = c.view();
  const CardSlot slot = only_slot(view, CardKind::AgentResponse);
  const Drawn d = draw(slot, view, true);
  ASSERT_EQ(d.body, 3u);
  EXPECT_EQ(row(d.buffer, 1), "opaque reasoning block");
  EXPECT_EQ(row(d.buffer, 2), "opaque reasoning block");
  EXPECT_EQ(row(d.buffer, 3), "a summary");
  EXPECT_EQ((cell_of(d.buffer, 0, 1).fg), tk::Color(NamedColor::DarkGray));
  EXPECT_EQ((cell_of(d.buffer, 0, 3).fg), tk::Color(NamedColor::DarkGray));
}

TEST(AgentResponseCard, StreamingAnswerInsideAnOpenFence) {
  Conversation c;
  c.state.current_turn = InFlightTurn{prompt(1), {}, 0};
  c.state.current_turn->open_blocks[0] =
      StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}, "Here:\n\n```\nint x;\n"};
  const ConversationView view = c.view();
  const CardSlot slot = only_slot(view, CardKind::InFlightResponse);
  const Drawn d = draw(slot, view, false);
  EXPECT_EQ(d.head, 0);
  EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, snapshot("streaming_open_fence")));
  // Drawn as the same text with its fence closed.
  Conversation closed;
  closed.message({text("Here:\n\n```\nint x;\n```\n")});
  const ConversationView closed_view = closed.view();
  EXPECT_EQ(row(d.buffer, 1), row(draw(only_slot(closed_view, CardKind::AgentResponse), closed_view, false).buffer, 1));
  EXPECT_EQ(make_card(slot, &view)->lifecycle(CardRenderContext{.view = &view}), CardLifecycle::InProgress);
}

TEST(AgentResponseCard, StreamingLabelsAndTheThinkingPlaceholder) {
  Conversation c;
  c.state.current_turn = InFlightTurn{prompt(1), {}, 0};
  const ConversationView empty = c.view();
  // Nothing streamed yet: one thinking slot with the "Thinking..." head and no body.
  const Drawn waiting = draw(only_slot(empty, CardKind::InFlightResponse), empty, false);
  EXPECT_EQ(row(waiting.buffer, 0), "Thinking... ▸");
  EXPECT_EQ((cell_of(waiting.buffer, 0, 0).fg), tk::Color(NamedColor::Magenta));
  EXPECT_EQ(waiting.body, 0);

  // A streaming slot without a block range shows every block, the unfinished ones by label.
  c.state.current_turn->open_blocks[0] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}, "hi"};
  c.state.current_turn->open_blocks[1] =
      StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::ToolUse{"t", "shell_exec", std::nullopt}}, "{"};
  const ConversationView view = c.view();
  CardSlot whole;
  whole.anchor = CardSlot::kSideItem;
  whole.kind = CardKind::InFlightResponse;
  const AgentResponseCard card(card_key_of(whole), whole, false);
  const std::vector<ResponseSegment> segments = card.segments(view, false);
  EXPECT_EQ(segments, (std::vector<ResponseSegment>{{SegmentKind::Text, "hi"}, {SegmentKind::Label, "[tool use block]"}}));
}

// A card body taller than a row count can say reports the most it can.
TEST(AgentResponseCard, BodyHeightSaturates) {
  std::string many;
  for (int i = 0; i < 70'000; ++i) many += "x\n\n";
  Conversation c;
  c.message({text(many)});
  const ConversationView view = c.view();
  const CardSlot slot = only_slot(view, CardKind::AgentResponse);
  CardRenderContext context;
  context.theme = &card_theme();
  context.view = &view;
  // Over the markdown limits the text is shown plain, one row per line.
  EXPECT_EQ(make_card(slot, &view)->body_height(40, 0, context), 65535);
}

core::ContentBlock text_block(std::string t) { return {core::ContentBlock::Text{std::move(t), std::nullopt}}; }
core::ContentBlock copilot_block(std::string reasoning) {
  core::ContentBlock::CopilotReasoning b;
  b.record.reasoning_text = std::move(reasoning);
  return {std::move(b)};
}

TEST(AssistantSegment, EachBlockKindOnEachSide) {
  using K = AssistantSegmentKind;
  const std::string cancelled(kCanceledBeforeOutput);
  const std::string opaque(kOpaqueReasoningLabel);
  struct Row {
    std::string name;
    core::ContentBlock block;
    std::optional<AssistantSegment> text_side;
    std::optional<AssistantSegment> reasoning_side;
  };
  const std::vector<Row> rows{
      {"plain text", text_block("hello\n"), AssistantSegment{K::Text, "hello\n"}, std::nullopt},
      {"cancelled text", text_block(cancelled), AssistantSegment{K::CancelledNotice, cancelled}, std::nullopt},
      // Surrounding white space does not hide the notice, and the notice keeps the untrimmed text.
      {"cancelled text padded", text_block("\n  " + cancelled + " \t\n"),
       AssistantSegment{K::CancelledNotice, "\n  " + cancelled + " \t\n"}, std::nullopt},
      {"cancelled text with more", text_block(cancelled + " Then more."), AssistantSegment{K::Text, cancelled + " Then more."},
       std::nullopt},
      {"empty text", text_block(""), AssistantSegment{K::Text, ""}, std::nullopt},
      {"tool use", {core::ContentBlock::ToolUse{"t1", "bash", {}, std::nullopt}}, std::nullopt, std::nullopt},
      {"thinking", {core::ContentBlock::Thinking{"pondering", "sig"}}, std::nullopt,
       AssistantSegment{K::Reasoning, "pondering"}},
      {"redacted", {core::ContentBlock::RedactedThinking{"blob"}}, std::nullopt,
       AssistantSegment{K::OpaqueReasoning, opaque}},
      {"openai with summary", {core::ContentBlock::OpenAiReasoningOpaque{"rs_1", "enc", "sum"}}, std::nullopt,
       AssistantSegment{K::Reasoning, "sum"}},
      {"openai without summary", {core::ContentBlock::OpenAiReasoningOpaque{"rs_1", "enc", ""}}, std::nullopt,
       AssistantSegment{K::OpaqueReasoning, opaque}},
      {"copilot with text", copilot_block("thought"), std::nullopt, AssistantSegment{K::Reasoning, "thought"}},
      {"copilot without text", copilot_block(""), std::nullopt, AssistantSegment{K::OpaqueReasoning, opaque}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(assistant_segment(row.block, AssistantSide::Text), row.text_side) << row.name;
    EXPECT_EQ(assistant_segment(row.block, AssistantSide::Reasoning), row.reasoning_side) << row.name;
  }
}

}  // namespace
}  // namespace ow::cli::tui

#include "cli/tui/popups/rewind_confirmation.hpp"

#include <fmt/format.h>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui::rewind_confirmation {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

// The question call at the target, when the rewind asks it again.
std::optional<std::string> reask_question_at(const AppState& state, std::size_t index) {
  if (index >= state.cards.size()) return std::nullopt;
  const auto* call = state.cards[index].get_if<entry::ToolCall>();
  if (!call || call->tool_name != "ask_user_question") return std::nullopt;
  return call->call_id;
}

// From the first entry carrying `anchor`, else from `index`.
RewindSummary summary_for_anchor(const AppState& state, std::uint64_t anchor, std::size_t index) {
  for (std::size_t i = 0; i < state.cards.size(); ++i) {
    if (const auto& item = state.cards.history_item(i); item && item->index == anchor)
      return rewind_summary_from(state, i);
  }
  return rewind_summary_from(state, index);
}

std::optional<std::size_t> focused_card_index(const AppState& state) {
  if (!state.navigation_selected) return std::nullopt;
  const CardKey& key = *state.navigation_selected;
  switch (key.tag) {
    case CardKeyTag::Entry:
      return static_cast<std::size_t>(key.value64);
    case CardKeyTag::EntryRange:
    case CardKeyTag::ToolGroup:
      return static_cast<std::size_t>(key.value32);
    default:
      return std::nullopt;
  }
}

}  // namespace

RewindConfirmationState for_picker_selection_with_summary(const AppState& state, const RewindPickerSelection& selection,
                                                          std::optional<RewindSummary> summary) {
  RewindConfirmationState c;
  if (summary) {
    c.summary = std::move(*summary);
  } else if (std::holds_alternative<core::PromptId>(selection.target)) {
    c.summary = rewind_summary_from(state, selection.conversation_index + 1);
  } else {
    c.summary = summary_for_anchor(state, selection.anchor, selection.conversation_index);
  }
  c.anchor_detail = selection.detail;
  c.reask_question = reask_question_at(state, selection.conversation_index);
  c.target = selection.target;
  c.target_index = selection.conversation_index;
  c.target_label = rewind_card_label(state, selection.conversation_index);
  c.choice = 1;
  return c;
}

std::optional<RewindConfirmationState> for_selected_card(const AppState& state) {
  const std::optional<std::size_t> focused = focused_card_index(state);
  if (!focused || *focused >= state.cards.size()) return std::nullopt;
  const std::size_t index = *focused;
  const ConversationEntry& card = state.cards[index];
  RewindConfirmationState c;
  c.target_index = index;
  c.target_label = rewind_card_label(state, index);
  if (card.kind() == EntryKind::UserPrompt) {
    const std::optional<CardId> id = state.cards.first_card_id(index);
    if (!id) return std::nullopt;
    c.target = core::PromptId(*id);
    c.summary = rewind_summary_from(state, index + 1);
  } else {
    const auto* call = card.get_if<entry::ToolCall>();
    const auto* note = card.get_if<entry::SystemEvent>();
    const bool rewindable = (call && call->tool_name == "ask_user_question") || card.kind() == EntryKind::CompactionMarker ||
                            card.kind() == EntryKind::ContextClear || (note && note->event_type == NoteKind::context_cleared);
    if (!rewindable) return std::nullopt;
    const std::uint64_t anchor = rewind_anchor_of(state, index);
    if (anchor == 0) return std::nullopt;
    c.target = anchor - 1;
    c.summary = summary_for_anchor(state, anchor, index);
  }
  c.reask_question = reask_question_at(state, index);
  c.choice = 1;
  return c;
}

Outcome handle_key(RewindConfirmationState& confirmation, const tk::KeyEvent& key) {
  switch (confirm_two_choice_key(confirmation.choice, key)) {
    case 0:
      return Outcome::confirm;
    case 1:
      return Outcome::cancel;
    case 2:
      return Outcome::handled;
    default:
      return Outcome::not_handled;
  }
}

DialogState dialog(const RewindConfirmationState& c, const tui_theme::Theme& theme) {
  DialogState d;
  d.title = "Confirm rewind";
  const auto line = [](std::vector<tk::Span> spans) { return tk::Line{std::move(spans), {}, std::nullopt}; };
  if (c.anchor_detail)
    d.body.push_back(line({tk::Span{"Anchor ", theme.to_style(ThemeToken::muted)},
                           tk::Span{*c.anchor_detail, theme.to_style(ThemeToken::accent)}}));
  if (!c.target_label.empty()) {
    d.body.push_back(line({tk::Span{"Rewind to ", theme.to_style(ThemeToken::muted)},
                           tk::Span{c.target_label, theme.to_style(ThemeToken::accent)}}));
    d.body.push_back(line({}));
  }
  d.body.push_back(line({tk::Span{"Will remove ", theme.to_style(ThemeToken::warning)},
                         tk::Span{fmt::format("{} assistant, {} tool, {} compaction", c.summary.assistant, c.summary.tool,
                                              c.summary.compaction),
                                  theme.to_style(ThemeToken::warning)}}));
  for (const std::string& preview : c.summary.previews)
    d.body.push_back(line({tk::Span{"- ", theme.to_style(ThemeToken::muted)}, tk::Span{preview, theme.to_style(ThemeToken::body)}}));
  if (c.summary.previews.empty())
    d.body.push_back(line({tk::Span{"No later assistant/tool/compaction rows.", theme.to_style(ThemeToken::muted)}}));
  if (c.reask_question) {
    d.body.push_back(line({}));
    d.body.push_back(line({tk::Span{"Rewinding will re-ask this question.", theme.to_style(ThemeToken::accent)}}));
  }
  d.choices = {{"Rewind", "Return to this prompt and remove later session state.", true},
               {"Cancel", "Leave the session unchanged.", false}};
  d.selected = std::min<std::uint64_t>(c.choice, 1);
  return d;
}

tk::Rect render(const RewindConfirmationState& confirmation, tk::Rect frame, tk::Buffer& buffer,
                const tui_theme::Theme& theme) {
  return render_dialog(dialog(confirmation, theme), frame, buffer, theme, ThemeToken::border);
}

}  // namespace ow::cli::tui::rewind_confirmation

#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

bool is_volatile_kind(CardKind kind) noexcept {
  return kind == CardKind::AgentTurnStatus || kind == CardKind::InFlightResponse || kind == CardKind::ModelOptions ||
         kind == CardKind::LspStatus;
}

ConversationView ConversationView::from_app_state(const AppState& state) {
  ConversationView v;
  v.stamp_epoch = state.history_revision;
  v.clear_generation = state.clear_generation;
  v.entries = state.cards.entries();
  v.thinking_durations = &state.thinking_durations;
  for (const CardAnchoredItem& item : state.card_anchored_items) {
    SideRecord record{item.position, item.record_id, &item};
    if (item.kind == CardAnchoredItem::Kind::model_options) {
      v.model_options_records.push_back(record);
    } else {
      v.lsp_status_records.push_back(record);
    }
  }
  v.entry_models = state.cards.metas();
  v.entry_prompt_ids = state.cards.ids();
  v.turn_statuses = &state.turn_timers;
  v.turn_outcomes = &state.turn_outcomes;
  v.selection = &state.text_selection;
  v.in_flight = state.current_turn ? &*state.current_turn : nullptr;
  v.current_model = state.active_model;
  v.base_directory = state.project_cwd;
  v.history_generation = state.cards_revision;
  v.render_generation = state.view_revision;
  v.turn_generation = state.turn_timers_revision;
  v.theme_generation = state.theme_revision;
  v.expansion_state = &state.card_expansion;
  v.focused = &state.navigation_selected;
  v.expand_file_edits = state.expand_file_edit_cards;
  v.collapse_classifier_details = state.collapse_classifier_details;
  v.reasked_call_ids = &state.reask_call_ids;
  v.backoff_waits = &state.backoff_waits;
  v.backoff_error_types = &state.backoff_error_types;
  v.backoff_error_summaries = &state.backoff_error_summaries;
  v.canceled_retry_waits = &state.retired_provider_waits;
  v.main_provider_wait = &state.main_provider_wait;
  v.prompt_attachments = &state.prompt_attachments;
  v.prompt_stamps = &state.prompt_attachment_fingerprints;
  v.result_stamps_by_call_id = &state.tool_results_by_call_id;
  v.subagent_prompts = state.subagent_card_prompts;
  v.card_index_marks = &state.card_index_marks;
  return v;
}

ConversationView ConversationView::for_subagent(const SubagentViewState& subagent, const AppState& state) {
  ConversationView v;
  v.stamp_epoch = subagent.pages_loaded;
  v.entries = subagent.cards;
  v.in_flight = subagent.current_turn ? &*subagent.current_turn : nullptr;
  v.base_directory = state.project_cwd;
  v.history_generation = subagent.cards_revision;
  v.render_generation = subagent.view_revision;
  v.theme_generation = state.theme_revision;
  v.expansion_state = &subagent.card_expansion;
  v.focused = &subagent.navigation_selected;
  v.expand_file_edits = state.expand_file_edit_cards;
  v.collapse_classifier_details = state.collapse_classifier_details;
  v.result_stamps_by_call_id = &subagent.tool_results_by_call_id;
  v.card_index_marks = &subagent.card_index_marks;
  // What a sub-agent's pane does not keep reads as empty.
  static const std::map<std::size_t, std::vector<std::uint64_t>> no_durations;
  static const std::map<core::PromptId, TurnTimer> no_timers;
  static const std::map<core::PromptId, TurnOutcomeRecord> no_outcomes;
  static const std::optional<TextSelection> no_selection;
  static const std::set<std::string> no_call_ids;
  static const std::map<core::PromptId, BackoffWait> no_waits;
  static const std::map<core::PromptId, std::string> no_texts;
  static const std::map<core::PromptId, RetiredProviderWait> no_retired;
  static const std::optional<core::MainProviderWaitSnapshot> no_main_wait;
  static const std::map<core::PromptId, std::vector<PromptAttachment>> no_attachments;
  static const std::map<core::PromptId, std::uint64_t> no_stamps;
  v.thinking_durations = &no_durations;
  v.turn_statuses = &no_timers;
  v.turn_outcomes = &no_outcomes;
  v.selection = &no_selection;
  // The text selection shows in the pane whose card it was made on.
  if (const auto& owner = state.jobs_viewer.selection_subagent) {
    const auto it = state.subagent_views.find(*owner);
    if (it != state.subagent_views.end() && &it->second == &subagent) v.selection = &state.text_selection;
  }
  v.reasked_call_ids = &no_call_ids;
  v.backoff_waits = &no_waits;
  v.backoff_error_types = &no_texts;
  v.backoff_error_summaries = &no_texts;
  v.canceled_retry_waits = &no_retired;
  v.main_provider_wait = &no_main_wait;
  v.prompt_attachments = &no_attachments;
  v.prompt_stamps = &no_stamps;
  return v;
}

std::optional<core::PromptId> ConversationView::entry_prompt_id(std::uint64_t index) const noexcept {
  if (index >= entry_prompt_ids.size()) return std::nullopt;
  const std::optional<CardId>& id = entry_prompt_ids[static_cast<std::size_t>(index)];
  if (!id) return std::nullopt;
  return core::PromptId(*id);
}

bool ConversationView::turn_known(const core::PromptId& id) const noexcept {
  return (turn_statuses && turn_statuses->contains(id)) || (turn_outcomes && turn_outcomes->contains(id));
}

bool ConversationView::is_expanded(const CardKey& key) const noexcept {
  return expansion_state && expansion_state->expanded.contains(key);
}

}  // namespace ow::cli::tui

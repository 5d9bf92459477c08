// A sub-agent's conversation in the jobs viewer: its card keys with their cache, the card
// navigation of its pane, its copy text and the history line of its status header.
#include <algorithm>

#include <fmt/format.h>

#include "cli/tui/jobs_viewer/render.hpp"
#include "cli/tui/state/jobs_viewer_selection.hpp"
#include "cli/tui/surface/copy_texts.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_frame.hpp"

namespace ow::cli::tui::jobs_viewer {

namespace subagent_nav {

SubagentViewState* selected_view(AppState& state) {
  const std::optional<std::string> handle = selected_subagent_handle(state);
  if (!handle) return nullptr;
  const auto it = state.subagent_views.find(*handle);
  return it == state.subagent_views.end() ? nullptr : &it->second;
}

std::uint8_t flags_of(DeriveOptions options) {
  return static_cast<std::uint8_t>((options.show_thinking ? 1 : 0) | (options.show_all_reminders ? 2 : 0));
}

// The card at the top of the pane while it is scrolled up; none while it follows the end.
CardKey card_at_scroll(const SubagentViewState& view) {
  if (view.scroll_offset == 0 || !view.surface) return CardKey::none();
  const auto& surface = *std::static_pointer_cast<ConversationSurfaceState>(view.surface);
  if (!surface.painted) return CardKey::none();
  for (const LayoutRow& row : *surface.painted->rows) {
    if (row.height != 0 && row.bottom() > surface.painted_top_row) {
      return card_key_of((*surface.painted->cards)[row.card_position]);
    }
  }
  return CardKey::none();
}

bool expanded_by_default(const AppState& state, const SubagentViewState& view, const CardKey& key) {
  if (!state.expand_file_edit_cards || key.tag != CardKeyTag::Entry || key.kind != kToolCardKind ||
      key.value64 >= view.cards.size()) {
    return false;
  }
  const auto* call = view.cards[static_cast<std::size_t>(key.value64)].get_if<entry::ToolCall>();
  return call && is_file_edit_tool(call->tool_name);
}

void set_expansion(AppState& state, SubagentViewState& view, const CardKey& key, bool expand) {
  if (is_card_expanded(view.card_expansion, key, expanded_by_default(state, view, key)) == expand) return;
  set_card_expanded(view.card_expansion, key, expand);
}

}  // namespace subagent_nav
using namespace subagent_nav;

std::optional<std::string> selected_subagent_handle(const AppState& state) {
  const JobsViewerMk2State& v = state.jobs_viewer;
  if (!v.selected_handle || v.selected_sub) return std::nullopt;
  const JobRow* row = find_job(state, *v.selected_handle);
  if (!row || row->job.kind.known() != core::KnownJobKind::Subagent) return std::nullopt;
  if (!state.subagent_views.contains(row->job.handle)) return std::nullopt;
  return row->job.handle;
}

std::optional<std::vector<CardKey>> subagent_card_keys(AppState& state, const std::string& handle,
                                                       DeriveOptions options) {
  const auto it = state.subagent_views.find(handle);
  if (it == state.subagent_views.end()) return std::nullopt;
  SubagentViewState& view = it->second;
  SubagentCardKeysKey key{view.cards_revision, view.view_revision, view.pages_loaded, view.current_turn.has_value(),
                          0, 0, flags_of(options)};
  if (view.current_turn) {
    key.in_progress_text = view.current_turn->text_length;
    key.in_progress_blocks = view.current_turn->finished_blocks.size() + view.current_turn->blocks.size();
  }
  if (view.card_keys_key == key) return view.card_keys;
  view.card_keys = navigation_card_keys(ConversationView::for_subagent(view, state), options);
  view.card_keys_key = key;
  return view.card_keys;
}

bool enter_subagent_navigation(AppState& state, DeriveOptions options) {
  SubagentViewState* view = selected_view(state);
  if (!view) return false;
  const std::optional<std::vector<CardKey>> keys = subagent_card_keys(state, *selected_subagent_handle(state), options);
  if (!keys) return false;
  const CardKey start = choose_start_card(view->navigation_selected.value_or(CardKey::none()), card_at_scroll(*view), *keys);
  if (start.is_none()) return false;
  view->navigation_selected = start;
  view->reveal_request = start;
  return true;
}

bool navigate_subagent_cards(AppState& state, CardNavigation direction, DeriveOptions options) {
  if (direction != CardNavigation::Previous && direction != CardNavigation::Next) return false;
  SubagentViewState* view = selected_view(state);
  if (!view) return false;
  const std::optional<std::vector<CardKey>> keys = subagent_card_keys(state, *selected_subagent_handle(state), options);
  if (!keys || keys->empty()) return false;
  const CardKey from =
      choose_start_card(view->navigation_selected.value_or(CardKey::none()), card_at_scroll(*view), *keys);
  const NearestCard at = nearest_card_index(from, *keys);
  if (!at.found) return false;
  const CardKey target = (*keys)[step_index(at.index, *navigation_step(direction), keys->size())];
  const bool changed = view->navigation_selected != target;
  view->navigation_selected = target;
  view->reveal_request = target;
  return changed;
}

bool toggle_subagent_card_expansion(AppState& state, bool expand) {
  SubagentViewState* view = selected_view(state);
  if (!view || !view->navigation_selected) return false;
  set_expansion(state, *view, *view->navigation_selected, expand);
  view->reveal_request = view->navigation_selected;
  return true;
}

bool exit_subagent_navigation(AppState& state) {
  SubagentViewState* view = selected_view(state);
  if (!view) return false;
  const bool had = view->navigation_selected.has_value();
  view->clear_focus();
  return had;
}

void toggle_subagent_card(AppState& state, const std::string& handle, const CardKey& key) {
  const auto it = state.subagent_views.find(handle);
  if (it == state.subagent_views.end()) return;
  SubagentViewState& view = it->second;
  set_expansion(state, view, key, !is_card_expanded(view.card_expansion, key, expanded_by_default(state, view, key)));
}

std::string subagent_copy_text(const SubagentViewState& view) { return history_copy_text(view.cards); }

std::uint64_t subagent_copy_bytes(SubagentViewState& view) {
  const std::array<std::uint64_t, 3> key{view.cards.size(), view.cards_revision, view.pages_loaded};
  if (view.copy_bytes_key != key) {
    view.copy_bytes = subagent_copy_text(view).size();
    view.copy_bytes_key = key;
  }
  return view.copy_bytes;
}

std::string subagent_history_line(std::size_t items, std::uint64_t bytes, bool partial) {
  return fmt::format("history: {} ({} copy bytes){}", conversation_count_label(items), bytes,
                     partial ? " — partial view (server-capped)" : "");
}

}  // namespace ow::cli::tui::jobs_viewer

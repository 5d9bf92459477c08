// Keyboard navigation over the conversation cards: moving the focus, the expansion toggles it
// drives, entering and leaving.
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

bool AppState::card_expanded_by_default(const CardKey& key) const {
  if (key.tag != CardKeyTag::Entry || key.kind != kToolCardKind || key.value64 >= cards.size()) return false;
  const auto* call = cards[static_cast<std::size_t>(key.value64)].get_if<entry::ToolCall>();
  return call && is_file_edit_tool(call->tool_name);
}

bool AppState::navigate_cards(CardNavigation action, std::span<const CardKey> keys) {
  const NearestCard at = nearest_card_index(navigation_selected.value_or(CardKey::none()), keys);
  if (!at.found) return false;
  if (const std::optional<NavStep> step = navigation_step(action)) {
    const CardKey target = keys[step_index(at.index, *step, keys.size())];
    const bool changed = !navigation_active || navigation_selected != target;
    navigation_active = true;
    navigation_selected = target;
    pending_scroll_to_card = target;
    return changed;
  }
  const CardKey key = keys[at.index];
  const bool want = action == CardNavigation::Expand;
  const bool by_default = expand_file_edit_cards && card_expanded_by_default(key);
  const bool expanded = is_card_expanded(card_expansion, key, by_default);
  const bool changed = expanded != want || navigation_selected != key;
  navigation_active = true;
  navigation_selected = key;
  // Asking for the state a card is already in would still record it by hand and count a change.
  if (expanded != want) set_card_expanded(card_expansion, key, want);
  pending_scroll_to_card = key;
  return changed;
}

bool AppState::enter_navigation(std::span<const CardKey> keys) {
  CardKey candidate = CardKey::none();
  if (viewport_anchor_card && viewport_anchor_card->second == cards_revision) candidate = viewport_anchor_card->first;
  const CardKey start = choose_start_card(navigation_selected.value_or(CardKey::none()), candidate, keys);
  if (start.is_none()) return false;
  navigation_active = true;
  navigation_selected = start;
  pending_scroll_to_card = start;
  return true;
}

bool AppState::exit_navigation() {
  const bool changed = navigation_selected.has_value() || navigation_active;
  navigation_active = false;
  navigation_selected.reset();
  pending_scroll_to_card.reset();
  return changed;
}

}  // namespace ow::cli::tui

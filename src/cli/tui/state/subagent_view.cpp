// The sub-agent conversations of the jobs viewer: a stored history page, the entries the
// stream appends after it, and leaving their navigation when the viewer closes.
#include "base/digest.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

void index_entry(SubagentViewState& view, std::size_t i) {
  const ConversationEntry& card = view.cards[i];
  if (const auto* result = card.get_if<entry::ToolResult>()) {
    view.tool_results_by_call_id.insert_or_assign(
        result->call_id, ToolResultRef{i, ToolResultSummary{result->output, result->detail, result->is_error},
                                       base::siphash_1_3(base::SipKey{}, result->output)});
  } else if (const auto* spawn = card.get_if<entry::SubagentSpawn>()) {
    view.card_index_marks.emplace(i, spawn->emitted_at);
  } else if (const auto* done = card.get_if<entry::SubagentCompletion>()) {
    view.card_index_marks.emplace(i, done->emitted_at);
  }
}

}  // namespace

void SubagentViewState::store_page(std::vector<ConversationEntry> entries) {
  cards = std::move(entries);
  tool_results_by_call_id.clear();
  card_index_marks.clear();
  for (std::size_t i = 0; i < cards.size(); ++i) index_entry(*this, i);
  turn_predates_page = current_turn.has_value();
  evict_in_flight_bodies();
  ++cards_revision;
  ++view_revision;
  ++pages_loaded;
}

void SubagentViewState::push_entry(ConversationEntry entry) {
  cards.push_back(std::move(entry));
  index_entry(*this, cards.size() - 1);
  ++cards_revision;
  ++view_revision;
}

void SubagentViewState::evict_in_flight_bodies() {
  for (auto it = card_wrap_keys.begin(); it != card_wrap_keys.end();) {
    if (!is_in_flight_assistant_key(it->first)) {
      ++it;
      continue;
    }
    if (const auto body = wrapped_body_cache.find(it->second); body != wrapped_body_cache.end()) {
      const std::uint64_t bytes = body->second ? body->second->estimated_bytes() : 0;
      wrapped_body_cache_bytes = wrapped_body_cache_bytes > bytes ? wrapped_body_cache_bytes - bytes : 0;
      wrapped_body_cache.erase(body);
    }
    it = card_wrap_keys.erase(it);
  }
}

void SubagentViewState::purge_in_flight_assistant_cards() {
  retain_cards(card_expansion, [](const CardKey& k) { return !is_in_flight_assistant_key(k); });
  if (navigation_selected && is_in_flight_assistant_key(*navigation_selected)) navigation_selected.reset();
  evict_in_flight_bodies();
}

void SubagentViewState::clear_focus() { navigation_selected.reset(); }

}  // namespace ow::cli::tui

// The sub-agent conversations of the jobs viewer: a stored history page, and leaving their
// navigation when the viewer closes.
#include "base/digest.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

void SubagentViewState::store_page(std::vector<ConversationEntry> entries) {
  cards = std::move(entries);
  current_turn.reset();
  tool_results_by_call_id.clear();
  card_index_marks.clear();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (const auto* result = cards[i].get_if<entry::ToolResult>()) {
      tool_results_by_call_id.insert_or_assign(
          result->call_id, ToolResultRef{i, ToolResultSummary{result->output, result->detail, result->is_error},
                                         base::siphash_1_3(base::SipKey{}, result->output)});
    } else if (const auto* spawn = cards[i].get_if<entry::SubagentSpawn>()) {
      card_index_marks.emplace(i, spawn->emitted_at);
    } else if (const auto* done = cards[i].get_if<entry::SubagentCompletion>()) {
      card_index_marks.emplace(i, done->emitted_at);
    }
  }
  ++cards_revision;
  ++view_revision;
  ++pages_loaded;
}

void SubagentViewState::clear_focus() { navigation_selected.reset(); }

}  // namespace ow::cli::tui

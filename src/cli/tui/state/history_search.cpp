// Opening and closing the history search popup over the prompt history.
#include <algorithm>
#include <utility>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

using history_search_popup::HistoryCandidate;
using history_search_popup::HistoryShellMode;

// The newest entry first, so that the popup opens on the prompt sent last.
std::vector<HistoryCandidate> newest_first(const PromptHistory& history) {
  std::vector<NavigationStep::Entry> entries = history.candidates();
  std::vector<HistoryCandidate> out;
  out.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::optional<HistoryShellMode> mode;
    if (it->kind == PromptHistoryKind::command) {
      mode = it->command_shared ? HistoryShellMode::visible : HistoryShellMode::invisible;
    }
    out.push_back({std::move(it->text), mode});
  }
  return out;
}

}  // namespace

void AppState::open_history_search() {
  dismiss_prompt_typeahead();
  // The draft waits outside the prompt while the popup is open; a picker's parked draft stays.
  if (!parked_prompt_draft && !prompt_input.is_empty()) {
    parked_prompt_draft = std::exchange(prompt_input, PromptInput{});
  }
  prompt_history.reset_navigation();
  history_search.emplace(newest_first(prompt_history));
}

bool AppState::close_history_search() {
  if (!history_search) return false;
  history_search.reset();
  settle_parked_prompt_draft();
  return true;
}

}  // namespace ow::cli::tui

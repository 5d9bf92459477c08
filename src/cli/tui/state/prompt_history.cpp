#include "cli/tui/state/prompt_history.hpp"

#include <utility>

namespace ow::cli::tui {

bool PromptHistory::append(PromptHistoryKind kind, std::string text) {
  if (text.empty()) return false;
  entries_.push_back({kind, std::move(text)});
  return true;
}

}  // namespace ow::cli::tui

#include "cli/tui/state/viewer_states.hpp"

namespace ow::cli::tui {

// A scope out of range counts as the first.
void HelpState::select_next_scope() {
  const std::uint8_t from = scope < kScopeCount ? scope : 0;
  scope = from + 1 == kScopeCount ? 0 : static_cast<std::uint8_t>(from + 1);
  selected = 0;
}

void HelpState::select_previous_scope() {
  scope = scope == 0 || scope >= kScopeCount ? kScopeCount - 1 : static_cast<std::uint8_t>(scope - 1);
  selected = 0;
}

void HelpState::page_up() { selected = selected < 5 ? 0 : selected - 5; }

void HelpState::page_down(std::size_t count) {
  if (count == 0) {
    selected = 0;
    return;
  }
  const std::uint64_t last = count - 1;
  selected = selected >= last || last - selected < 5 ? last : selected + 5;
}

}  // namespace ow::cli::tui

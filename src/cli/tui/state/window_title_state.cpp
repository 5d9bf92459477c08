#include "cli/tui/state/window_title_state.hpp"

#include <utility>

namespace ow::cli::tui {

bool WindowTitleState::observe_live_title(std::string live_title, bool title_applied) {
  title = std::move(live_title);
  applied = title_applied;
  ++changes;
  return applied && !title.empty();
}

}  // namespace ow::cli::tui

// A stable text of the conversation for comparing reductions: one line per card (its kind,
// the owning prompt by order of appearance, its texts) and one per turn timer. No ids, no
// times, so two runs of the same conversation give the same text.
#pragma once

#include <string>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

std::string dump_cards(const AppState& state);

}  // namespace ow::cli::tui

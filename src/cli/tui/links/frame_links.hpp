// The frame's hyperlink plan read from what the frame recorded in the interface state: its
// link regions, their targets and the overlay rectangles that hide links.
#pragma once

#include "cli/tui/links/links.hpp"

namespace ow::cli::tui {

struct AppState;

FrameLinkEmission frame_emission(const AppState& state);

}  // namespace ow::cli::tui

// What the attached interface draws until the whole screen is wired in: the conversation
// surface, one line for the status flash, the prompt, and the dialogs over everything.
#pragma once

#include <optional>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/surface_frame.hpp"
#include "config/tui.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::cli::tui {

struct AttachedScreen {
  ConversationSurfaceState surface;
};

std::optional<::ow::tui::Position> render_attached_screen(AttachedScreen& screen, AppState& state,
                                                          ::ow::tui::Frame& frame, const config::TuiConfig& config);

}  // namespace ow::cli::tui

// The `ask_user_question` form in the takeover: one question at a time with its context, its
// options and the "Custom answer" row or its answer editor, then a review of every answer
// before it is sent.
#pragma once

#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui {

// Draws the form of the pending interrogative into `area`; the form's measured context scroll
// and the editor's rectangle are written back into the takeover. The context's toggle, text and
// scrollbar regions are appended to `regions`.
void render_ask_form(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                     ::ow::tui::Buffer& buffer, ::ow::tui::Rect area, const tui_theme::Theme& theme,
                     const config::TuiKeyboardConfig& keyboard, std::vector<LayoutHitMap::Region>& regions);

}  // namespace ow::cli::tui

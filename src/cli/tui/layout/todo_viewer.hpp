// The todo viewer: the session's todos on the left, the selected one's details on the right,
// and the delete confirmation over both while a deletion is pending.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/tui/state/todo_projection.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

// The detail lines of `id` wrapped to `width` columns; continuation rows keep a line's prefix.
std::vector<StyledDetailLine> wrapped_todo_detail_lines(std::span<const core::TodoSnapshot> todos, std::uint64_t id,
                                                        std::uint16_t width);

// Draws the viewer and records its mouse regions; the list scroll is written back.
void render_todo_viewer(AppState& state, ::ow::tui::Rect window, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme, const config::TuiKeyboardConfig& keyboard);

}  // namespace ow::cli::tui

// The window open over the interface: its kind, size class and centred rectangle, and the
// host that clears the rectangle and draws the kind's content, itself for the input-debug log
// and the plugins list, through the window drawer for the rest.
#pragma once

#include <cstdint>

#include "cli/tui/layout/overlay_slots.hpp"
#include "cli/tui/state/floating_window.hpp"
#include "cli/tui/surface/layout_cache.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

struct AppState;

bool is_large_floating_window(FloatingWindow kind);
// Centred in the frame with the large or the small preset; empty for no window.
::ow::tui::Rect floating_window_rect(::ow::tui::Rect frame, FloatingWindow kind);

void render_floating_window(FloatingWindow kind, ::ow::tui::Rect frame, ::ow::tui::Rect window,
                            ::ow::tui::Buffer& buffer, AppState& state, const tui_theme::Theme& theme,
                            const config::TuiKeyboardConfig& keyboard, WindowDrawer* drawer,
                            std::uint16_t collapse_threshold = 82, LayoutFlags conversation_flags = {});

void render_input_debug(::ow::tui::Rect window, ::ow::tui::Buffer& buffer, const AppState& state,
                        const tui_theme::Theme& theme);
void render_plugins_view(::ow::tui::Rect window, ::ow::tui::Buffer& buffer, const AppState& state,
                         const tui_theme::Theme& theme);

}  // namespace ow::cli::tui

// The keys and clicks of the help overlay and the document viewer. Each answers whether the
// screen must be redrawn; a key or click it does not take changes nothing.
#pragma once

#include "cli/tui/render_loop/event_handler.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::tui {

struct AppState;

// Up and Down change the scope, PageUp and PageDown move the selection by five, Esc (or the
// help-close chord) closes help and brings back the window it covered.
bool handle_help_key(AppState& state, const ::ow::tui::KeyEvent& key, const config::TuiKeyboardConfig& keyboard);
// The number of commands in the help overlay's scope.
std::size_t help_content_line_count(const AppState& state);

// Up and Down step between the documents (the scroll back to the top), PageUp and PageDown
// scroll by 3 lines, Esc (or the license-close chord) closes the viewer.
bool handle_license_viewer_key(AppState& state, const ::ow::tui::KeyEvent& key,
                               const config::TuiKeyboardConfig& keyboard);
// A click released on a document's title selects it; the wheel elsewhere scrolls by 3 lines.
bool handle_license_viewer_mouse(AppState& state, const MouseActionInput& mouse);

}  // namespace ow::cli::tui

// The open todo viewer's keys and mouse: moving through the todos, scrolling the details,
// copying the selected todo, and the delete confirmation, which takes every key while a
// deletion is pending (drawn or not).
#pragma once

#include "cli/tui/render_loop/terminal_event_handler.hpp"

namespace ow::cli::tui {

TerminalOutcome handle_todo_viewer_key(TerminalContext& context, const ::ow::tui::KeyEvent& key);
TerminalOutcome handle_todo_viewer_mouse(TerminalContext& context, const MouseActionInput& mouse);

bool is_todo_viewer_scrollbar(HitTargetKind kind);
// The pointer at `row` on one of the viewer's scrollbars, as the last frame drew it. The
// details' moves the first line shown; the list's moves the rows shown and, since the list
// keeps the selection in view, the selection onto the nearest row shown. True when it changed
// anything.
bool drag_todo_viewer_scrollbar(AppState& state, HitTargetKind kind, std::uint16_t row);

}  // namespace ow::cli::tui

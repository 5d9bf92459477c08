// The open todo viewer's keys and mouse: moving through the todos, scrolling the details,
// copying the selected todo, and the delete confirmation, which takes every key while a
// deletion is pending (drawn or not).
#pragma once

#include "cli/tui/render_loop/terminal_event_handler.hpp"

namespace ow::cli::tui {

TerminalOutcome handle_todo_viewer_key(TerminalContext& context, const ::ow::tui::KeyEvent& key);
TerminalOutcome handle_todo_viewer_mouse(TerminalContext& context, const MouseActionInput& mouse);

}  // namespace ow::cli::tui

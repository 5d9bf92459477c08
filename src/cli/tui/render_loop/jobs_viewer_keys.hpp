// The open jobs viewer's keys and mouse: moving through the job tree, folding, searching,
// paging and following a job's output, switching channels, copying, and the stop
// confirmation, which takes every key while it is open.
#pragma once

#include "cli/tui/render_loop/terminal_event_handler.hpp"

namespace ow::cli::tui {

// One key of the open viewer; a copy it staged is served afterwards.
TerminalOutcome handle_jobs_viewer_key(TerminalContext& context, const ::ow::tui::KeyEvent& key);
// The keys while the stop confirmation is open.
TerminalOutcome handle_jobs_stop_key(TerminalContext& context, const ::ow::tui::KeyEvent& key);
// Sends the stop of the pending target and closes the confirmation.
void confirm_jobs_stop(TerminalContext& context);
// A mouse action on one of the viewer's regions.
TerminalOutcome handle_jobs_viewer_mouse(TerminalContext& context, const MouseActionInput& mouse);

}  // namespace ow::cli::tui

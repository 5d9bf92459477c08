// The feedback form's keys and clicks: focus cycling, the message editor under its limit, the
// diagnostics toggles, the screenshot keys, refresh, the discard dialog and the send button.
// While the draft is being sent only a screenshot key is taken.
#pragma once

#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::tui {

TerminalOutcome handle_feedback_modal_key(TerminalContext& context, const ::ow::tui::KeyEvent& key);
TerminalOutcome handle_feedback_modal_mouse(TerminalContext& context, const MouseActionInput& mouse);
// A paste into the open form's message, long ones behind a placeholder.
TerminalOutcome paste_into_feedback_modal(TerminalContext& context, std::string_view text);
// The send button: refusals leave their notice; an accepted draft starts the submission.
TerminalOutcome submit_feedback_directly(TerminalContext& context);

}  // namespace ow::cli::tui

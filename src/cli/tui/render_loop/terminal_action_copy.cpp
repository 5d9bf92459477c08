// TerminalAction's copies over all its kinds.
#include "cli/tui/render_loop/event_handler.hpp"

namespace ow::cli::tui {

TerminalAction::TerminalAction(const TerminalAction&) = default;
TerminalAction& TerminalAction::operator=(const TerminalAction&) = default;

}  // namespace ow::cli::tui

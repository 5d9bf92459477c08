// TerminalAction's moves and destruction over all its kinds, in a file of their own (its copies and
// its comparison have theirs): beside other code they made a unit of 1.3 GiB.
#include "cli/tui/render_loop/event_handler.hpp"

namespace ow::cli::tui {

TerminalAction::TerminalAction(TerminalAction&&) noexcept = default;
TerminalAction& TerminalAction::operator=(TerminalAction&&) noexcept = default;
TerminalAction::~TerminalAction() = default;

}  // namespace ow::cli::tui

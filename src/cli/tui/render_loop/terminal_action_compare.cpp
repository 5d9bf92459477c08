// TerminalAction's comparison over all its kinds.
#include "cli/tui/render_loop/event_handler.hpp"

namespace ow::cli::tui {

bool operator==(const TerminalAction& a, const TerminalAction& b) { return a.v == b.v; }

}  // namespace ow::cli::tui

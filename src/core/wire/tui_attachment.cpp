#include "core/wire/tui_attachment.hpp"

namespace ow::core {

TuiAttachmentConflictResponse TuiAttachmentConflictResponse::for_lease(TuiAttachmentSnapshot active) {
  std::string message = "an interactive TUI is already attached to this daemon ";
  if (active.active_terminal_label) message += "from " + *active.active_terminal_label + " ";
  message += "(pid " + std::to_string(active.active_pid) + ")";
  return {std::move(active), std::move(message)};
}

}  // namespace ow::core

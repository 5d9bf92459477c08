#include "cli/tui/render_loop/quarantine.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace ow::cli::tui {

rt::Instant quarantine_quiet_deadline(rt::Instant now, rt::Instant hard_deadline) {
  return std::min(now + kQuarantineQuiet, hard_deadline);
}

std::size_t drain_available_terminal_events(::ow::tui::TerminalEventSource& source) {
  std::size_t dropped = 0;
  while (std::optional<::ow::tui::InputItem> item = source.poll_next()) {
    if (item->get_if<::ow::tui::EndOfStream>()) break;
    if (const auto* failure = item->get_if<::ow::tui::ReadError>()) {
      OW_LOG(base::log::Level::debug, kQuarantineTarget, "terminal quarantine drain observed an event-source error",
             {"error", failure->error.message()});
      continue;
    }
    ++dropped;
  }
  return dropped;
}

std::optional<std::size_t> finish_quarantine(AppState& state, Quarantine& quarantine, bool& clear_pending,
                                             ::ow::tui::TerminalEventSource& source) {
  if (!quarantine.draining()) return std::nullopt;
  const std::size_t dropped = drain_available_terminal_events(source);
  quarantine.state = Quarantine::Idle{};
  clear_pending = true;
  state.invalidate_wrap_cache();
  return dropped;
}

}  // namespace ow::cli::tui

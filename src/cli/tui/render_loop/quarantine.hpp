// The hand-over of the terminal to the external editor and back: while the editor runs the
// terminal source is disarmed; afterwards a fresh reader's stray input is discarded until
// 10 ms pass without any, and never longer than 50 ms.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "cli/tui/state/app_state.hpp"
#include "rt/clock.hpp"
#include "tui_kit/event_source.hpp"

namespace ow::cli::tui {

inline constexpr std::string_view kQuarantineTarget = "ostrawind_cli::tui::render_loop::runner::quarantine";
inline constexpr rt::Duration kQuarantineQuiet = std::chrono::milliseconds(10);
inline constexpr rt::Duration kQuarantineHard = std::chrono::milliseconds(50);

struct Quarantine {
  struct Idle {};
  struct EditorActive {};
  struct Draining {
    rt::Instant quiet_deadline{};
    rt::Instant hard_deadline{};
  };
  std::variant<Idle, EditorActive, Draining> state;

  bool idle() const noexcept { return std::holds_alternative<Idle>(state); }
  Draining* draining() noexcept { return std::get_if<Draining>(&state); }
  const Draining* draining() const noexcept { return std::get_if<Draining>(&state); }
};

rt::Instant quarantine_quiet_deadline(rt::Instant now, rt::Instant hard_deadline);

// Drops every event ready now; read errors are logged and not counted.
std::size_t drain_available_terminal_events(::ow::tui::TerminalEventSource& source);

// Ends a draining quarantine: drains, goes idle, makes the next frame clear the screen and
// re-wrap every card. Absent when nothing was draining.
std::optional<std::size_t> finish_quarantine(AppState& state, Quarantine& quarantine, bool& clear_pending,
                                             ::ow::tui::TerminalEventSource& source);

}  // namespace ow::cli::tui

// Structured traces of an Esc pressed while the session looks busy: which surface took it and
// where it was routed, so a report of an Esc that did not stop a turn can be read from the log.
// They only go to the log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/tui/render_loop/event_handler.hpp"

namespace ow::cli::tui {

struct BusyEscapeContext {
  ::ow::tui::KeyEventKind kind = ::ow::tui::KeyEventKind::Press;
  std::vector<std::string_view> modifiers;  // "shift", "control", "alt", "super", "hyper", "meta"
};

std::optional<BusyEscapeContext> busy_escape_gate(const AppState& state, const ::ow::tui::Event& event);
// The routing result's name for the trace.
std::string_view escape_destination(const TerminalAction& action);
// Called with the state as it is after the event was handled.
void emit_busy_escape_trace(const AppState& state, const BusyEscapeContext& context, std::string_view destination,
                            rt::Instant now);

}  // namespace ow::cli::tui

// What the render loop calls on the rest of the interface: the layout that paints a frame,
// the key and mouse handlers that turn an event into an action and apply it, and the handler
// of external items. The loop owns none of their logic; the attach sequence supplies them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/links/links.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/state/app_state.hpp"
#include "rt/clock.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::cli::tui {

struct DispatchFlags {
  bool clear_first = false;
  bool redraw = false;
};

struct ExternalFlags {
  bool clear_first = false;
  bool redraw = false;
  bool stop_draining = false;
};

class RenderLoopHandlers {
 public:
  virtual ~RenderLoopHandlers() = default;

  // Paints the whole screen; the cursor position when the prompt shows one.
  virtual std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) = 0;
  virtual TerminalAction handle_event(AppState& state, const ::ow::tui::Event& event) = 0;
  virtual DispatchFlags handle_terminal_event(AppState& state, const TerminalAction& action) = 0;
  // Describes the key and appends it to the state's key-event log.
  virtual void record_key_event(AppState&, const ::ow::tui::KeyEvent&) {}
  virtual bool selection_autoscroll_active(const AppState&) { return false; }
  virtual TerminalAction selection_autoscroll_action() { return {TerminalAction::AutoscrollDragSelection{}}; }
  virtual bool subagent_band_preparation_pending(const AppState&) { return false; }
  virtual void mark_disconnected(AppState&, rt::Instant) {}
  // The frame's hyperlink plan, computed right after the layout rendered.
  virtual FrameLinkEmission frame_emission(const AppState&) { return {}; }
};

template <class External>
class ExternalHandler {
 public:
  virtual ~ExternalHandler() = default;
  // The editor-completion item included: it clears `editor_open` and starts the refresh.
  virtual ExternalFlags handle_external_event(AppState& state, External item) = 0;
};

}  // namespace ow::cli::tui

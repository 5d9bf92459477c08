// The daemon link's external-event handler behind a narrow face, so that the attach sequence
// does not compile the link's handler headers.
#pragma once

#include <memory>

#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/sinks.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/animation_context.hpp"
#include "client/daemon_transport.hpp"
#include "config/tui.hpp"
#include "rt/runtime.hpp"

namespace ow::cli::tui {

struct LinkOutcome {
  bool clear_terminal = false;
  bool redraw = false;
  bool stop_batch = false;
};

class LinkBridge {
 public:
  LinkBridge(rt::Runtime& runtime, const config::TuiConfig& config, const client::ProductionDaemonTransport& transport,
             const TuiEventSender& sender, StateRefreshRuntime& refresh, StateRefreshTaskSlot& slot,
             std::shared_ptr<TerminalEscapeSink> title);
  ~LinkBridge();
  LinkBridge(const LinkBridge&) = delete;
  LinkBridge& operator=(const LinkBridge&) = delete;

  LinkOutcome handle(AppState& state, TuiExternalEvent item);
  // The running card animations, for the next frame.
  AnimationContext animation_context() const;
  static void mark_disconnected(AppState& state, rt::Instant now);
  // Where live titles are reported besides the terminal (a duder pane's reporter).
  void set_orchestrator_reporter(std::shared_ptr<OrchestratorReporter> reporter);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ow::cli::tui

#include "cli/tui/attachment/link_bridge.hpp"

#include "cli/tui/link/external_event_handler.hpp"

namespace ow::cli::tui {

namespace {

BellMode bell_mode_of(config::TuiTerminalBell setting) {
  switch (setting) {
    case config::TuiTerminalBell::off: return BellMode::off;
    case config::TuiTerminalBell::audible: return BellMode::audible;
    case config::TuiTerminalBell::automatic: return BellMode::automatic;
  }
  return BellMode::automatic;
}

}  // namespace

struct LinkBridge::Impl {
  rt::Runtime& runtime;
  const config::TuiConfig& config;
  const client::ProductionDaemonTransport& transport;
  const TuiEventSender& sender;
  StateRefreshRuntime& refresh;
  StateRefreshTaskSlot& slot;
  std::shared_ptr<TerminalEscapeSink> title;
  AnimationScheduler scheduler;
  FdTerminalBellSink bell;
  // Outside an orchestrator's pane titles go nowhere but the terminal.
  std::shared_ptr<OrchestratorReporter> reporter = std::make_shared<InertReporter>();
};

LinkBridge::LinkBridge(rt::Runtime& runtime, const config::TuiConfig& config,
                       const client::ProductionDaemonTransport& transport, const TuiEventSender& sender,
                       StateRefreshRuntime& refresh, StateRefreshTaskSlot& slot,
                       std::shared_ptr<TerminalEscapeSink> title)
    : impl_(new Impl{runtime, config, transport, sender, refresh, slot, std::move(title), {}, FdTerminalBellSink{}}) {}

LinkBridge::~LinkBridge() = default;

LinkOutcome LinkBridge::handle(AppState& state, TuiExternalEvent item) {
  Impl& i = *impl_;
  RenderSinkContext sinks{i.scheduler, i.bell, *i.title, *i.reporter};
  sinks.bell_mode = bell_mode_of(i.config.terminal_bell);
  sinks.animations_enabled = i.config.animations.enabled;
  sinks.terminal_title_enabled = i.config.terminal_titles;
  sinks.slow_refresh = i.config.slow_refresh;
  ExternalEventContext context{state,  i.transport, i.sender,   i.refresh,
                               i.slot, sinks,       &i.runtime, ReduceClock{i.runtime.clock().now(), base::now_utc()}};
  const ExternalEventOutcome outcome = handle_external_event(context, std::move(item));
  return LinkOutcome{outcome.clear_terminal, outcome.redraw, outcome.stop_batch};
}

void LinkBridge::set_orchestrator_reporter(std::shared_ptr<OrchestratorReporter> reporter) {
  if (reporter) impl_->reporter = std::move(reporter);
}

AnimationContext LinkBridge::animation_context() const { return impl_->scheduler.context(); }

void LinkBridge::mark_disconnected(AppState& state, rt::Instant now) { ::ow::cli::tui::mark_disconnected(state, now); }

}  // namespace ow::cli::tui

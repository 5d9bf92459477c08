// The render loop's production handlers, which hand terminal events to the event handlers and
// external events to the daemon link, and the program status from the first frame to the teardown.
#include <unistd.h>

#include <variant>

#include "base/log/log.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/tui/attachment/startup_parts.hpp"
#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "crash_reporting/panic.hpp"

namespace ow::cli::tui::startup_parts {

ProductionHandlers::ProductionHandlers(rt::Runtime& runtime, const config::TuiConfig& config,
                                       const client::ProductionDaemonTransport& transport, const TuiEventSender& sender,
                                       std::shared_ptr<TerminalEscapeSink> title)
    : ScreenRenderLoopHandlers(config), runtime_(runtime), config_(config), transport_(transport), sender_(sender),
      title_(title), link_(runtime, config, transport, sender, refresh, state_refresh_task, std::move(title)) {}

EditorShelloutContext ProductionHandlers::editor_context(AppState& state) {
  return EditorShelloutContext{state,
                               TaskHandles{runtime_, transport_, sender_},
                               refresh,
                               *editor_terminal,
                               configured_editor_command(config_.editor),
                               title_.get(),
                               config_.terminal_titles,
                               runtime_.clock().now()};
}

std::optional<::ow::tui::Position> ProductionHandlers::render(AppState& state, ::ow::tui::Frame& frame) {
  // The test build's panic seam; the product's setting is empty.
  if (build_settings::test_panic() == "tui") throw crash_reporting::Panic("test panic in the interface's first frame");
  animations_ = link_.animation_context();
  return screen().render(state, frame, &animations_);
}

TerminalAction ProductionHandlers::handle_event(AppState& state, const ::ow::tui::Event& event) {
  return ::ow::cli::tui::handle_event(state, config_, event, runtime_.clock().now());
}

DispatchFlags ProductionHandlers::handle_terminal_event(AppState& state, const TerminalAction& action) {
  if (action.is<TerminalAction::OpenEditor>()) {
    if (!editor_terminal) return {};
    EditorShelloutContext editor = editor_context(state);
    const ExternalEventOutcome started = start_editor_shellout(editor);
    return DispatchFlags{started.clear_terminal, started.redraw};
  }
  TerminalContext context{state, config_, TaskHandles{runtime_, transport_, sender_}, refresh, runtime_.clock().now()};
  const TerminalOutcome outcome = ::ow::cli::tui::handle_terminal_event(context, action);
  return DispatchFlags{false, outcome.redraw};
}

void ProductionHandlers::mark_disconnected(AppState& state, rt::Instant now) {
  LinkBridge::mark_disconnected(state, now);
}

ExternalFlags ProductionHandlers::handle_external_event(AppState& state, TuiExternalEvent item) {
  if (auto* completed = std::get_if<TuiExternalEvent::EditorShelloutCompleted>(&item.v); completed && editor_terminal) {
    EditorShelloutContext editor = editor_context(state);
    const ExternalEventOutcome outcome = handle_editor_shellout_completed(editor, std::move(*completed));
    return ExternalFlags{outcome.clear_terminal, outcome.redraw, outcome.stop_batch};
  }
  const LinkOutcome outcome = link_.handle(state, std::move(item));
  return ExternalFlags{outcome.clear_terminal, outcome.redraw, outcome.stop_batch};
}

std::shared_ptr<ProgramStatusEmitter> construct_program_status_reporting(AppState& state) {
  std::size_t from = 0;
  for (std::size_t i = state.cards.size(); i > 0; --i) {
    if (std::holds_alternative<entry::UserPrompt>(state.cards[i - 1].v)) {
      from = i;
      break;
    }
  }
  bool failed = false;
  for (std::size_t i = from; i < state.cards.size(); ++i) {
    failed = failed || std::holds_alternative<entry::AssistantError>(state.cards[i].v);
  }
  if (failed && !state.accepted_prompt && !state.last_turn_outcome) state.last_turn_outcome = TurnOutcomeKind::failed;
  if (state.current_prompt_id) {
    state.accepted_prompt = state.current_prompt_id;
    state.last_turn_outcome.reset();
  }
  auto gate = std::make_shared<GatedTerminalEscapeSink>(true, std::make_shared<ProgramStatusStderrSink>(STDERR_FILENO));
  auto emitter = std::make_shared<ProgramStatusEmitter>(std::move(gate));
  emitter->observe_projection(state);
  return emitter;
}

void flush_program_status_at_teardown(const ProgramStatusEmitter& reporting, bool editor_open) {
  if (editor_open) return;
  if (auto flushed = reporting.gate()->flush_pending(); !flushed) {
    OW_LOG_WARN(kStartupTarget, "program status final flush failed at teardown", {"error", flushed.error().message()});
  }
}

}  // namespace ow::cli::tui::startup_parts

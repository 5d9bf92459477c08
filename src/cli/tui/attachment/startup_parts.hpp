// What the start-up's files share: startup.cpp runs the attach sequence (attach_sequence.cpp)
// under its SIGINT guard, drives the render loop and ends the session; production_handlers.cpp
// holds the render loop's handlers and the program status. Not for use outside this folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "cli/tui/attachment/lease.hpp"
#include "cli/tui/attachment/link_bridge.hpp"
#include "cli/tui/attachment/startup.hpp"
#include "cli/tui/cursor_guard_backend/cursor_guard_backend.hpp"
#include "cli/tui/editor_shellout_handler/editor_shellout_handler.hpp"
#include "cli/tui/event_stream/event_stream.hpp"
#include "cli/tui/program_status/program_status.hpp"
#include "cli/tui/render_loop/run.hpp"
#include "cli/tui/render_loop/screen_handlers.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"
#include "tui_kit/event_source.hpp"
#include "tui_kit/writer.hpp"

namespace ow::cli::tui {

// Instantiated in startup.cpp: the attach sequence's file, the module's costliest to compile,
// would otherwise compile the two side tasks it spawns as well.
extern template rt::JoinHandle<void> spawn_event_stream_forwarder<client::ProductionEventStream>(
    rt::Runtime& runtime, client::ProductionEventStream stream, TuiEventSender sender);
extern template rt::JoinHandle<void> spawn_tui_lease_heartbeat<client::ProductionDaemonTransport>(
    rt::Runtime& runtime, client::ProductionDaemonTransport transport, ClaimedTuiLease lease, TuiEventSender sender);

}  // namespace ow::cli::tui

namespace ow::cli::tui::startup_parts {

using Guarded = CursorGuardBackend<::ow::tui::FdWriter>;

struct StartupCleanup {
  client::ProductionDaemonTransport transport;
  core::TuiAttachmentLeaseId lease_id;
  bool terminate = false;
};

rt::Task<void> release_lease(client::ProductionDaemonTransport transport, core::TuiAttachmentLeaseId lease_id);

// One SIGINT: before the render loop claimed start-up it cancels start-up; after, it detaches.
rt::Task<void> ctrl_c_guard(rt::watch::Receiver<std::uint64_t> listener,
                            std::shared_ptr<std::atomic<StartupClaimState>> claim,
                            std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                            std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx, StartupCleanup cleanup);

rt::Task<StartupResult> run_inner(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                                  config::TuiConfig config, std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                                  std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx,
                                  std::shared_ptr<rt::oneshot::Receiver<std::monostate>> interrupt_rx);

// The render loop's view of the rest of the interface.
class ProductionHandlers final : public ScreenRenderLoopHandlers, public ExternalHandler<TuiExternalEvent> {
 public:
  ProductionHandlers(rt::Runtime& runtime, const config::TuiConfig& config,
                     const client::ProductionDaemonTransport& transport, const TuiEventSender& sender,
                     std::shared_ptr<TerminalEscapeSink> title);

  StateRefreshRuntime refresh;
  StateRefreshTaskSlot state_refresh_task;
  // The terminal the external editor borrows; without one the editor key does nothing.
  EditorTerminal* editor_terminal = nullptr;

  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) override;
  TerminalAction handle_event(AppState& state, const ::ow::tui::Event& event) override;
  DispatchFlags handle_terminal_event(AppState& state, const TerminalAction& action) override;
  void mark_disconnected(AppState& state, rt::Instant now) override;
  ExternalFlags handle_external_event(AppState& state, TuiExternalEvent item) override;
  void set_orchestrator_reporter(std::shared_ptr<OrchestratorReporter> reporter) {
    link_.set_orchestrator_reporter(std::move(reporter));
  }

 private:
  EditorShelloutContext editor_context(AppState& state);

  rt::Runtime& runtime_;
  const config::TuiConfig& config_;
  const client::ProductionDaemonTransport& transport_;
  const TuiEventSender& sender_;
  std::shared_ptr<TerminalEscapeSink> title_;
  LinkBridge link_;
  AnimationContext animations_;
};

rt::Task<std::expected<RenderLoopExit, RenderLoopError>> drive_render_loop(RenderLoop<Guarded>* loop, AppState* state,
                                                                            RenderLoopRunContext context,
                                                                            ::ow::tui::TerminalEventSource* source,
                                                                            TuiEventReceiver* receiver,
                                                                            ProductionHandlers* handlers, rt::Clock* clock);

// Seeds the last turn's outcome from the hydrated cards (those after the newest prompt), then
// the emitter, which writes the first status before the first frame.
std::shared_ptr<ProgramStatusEmitter> construct_program_status_reporting(AppState& state);
void flush_program_status_at_teardown(const ProgramStatusEmitter& reporting, bool editor_open);

// Waits for the handles until the deadline; the number still running after it.
rt::Task<std::size_t> wait_bounded(rt::Clock* clock, std::vector<rt::JoinHandle<void>>* handles, rt::Duration bound);

struct TeardownInput {
  std::expected<RenderLoopExit, RenderLoopError> outcome;
  bool interrupted = false;
  bool editor_open = false;
  std::string daemon;   // the daemon's base URL, for a lease-lost crash log
  std::optional<std::filesystem::path> crash_log;   // written when the render loop panicked
};

rt::Task<StartupResult> finish_render_loop_exit(client::ProductionDaemonTransport transport,
                                                core::TuiAttachmentLeaseId lease_id, core::SessionId session_id,
                                                TeardownInput input);

}  // namespace ow::cli::tui::startup_parts

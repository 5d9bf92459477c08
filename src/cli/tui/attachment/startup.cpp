#include "cli/tui/attachment/startup.hpp"

#include <iostream>
#include <mutex>

#include "cli/tui/attachment/history_stores.hpp"
#include "cli/tui/attachment/hydration.hpp"
#include "cli/tui/cursor_guard_backend/cursor_guard_backend.hpp"
#include "cli/tui/event_stream/event_stream.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/program_status/program_status.hpp"
#include "cli/tui/attachment/link_bridge.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/prompt_history/history_file.hpp"
#include "cli/tui/quit_preferences/quit_preferences.hpp"
#include "cli/tui/render_loop/run.hpp"
#include "cli/tui/render_loop/screen_handlers.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "rt/oneshot.hpp"
#include "rt/signal.hpp"
#include "rt/timeout.hpp"
#include "tui_kit/event_source.hpp"
#include "tui_text/code/syntax_set.hpp"
#include "tui_theme/resolve_theme.hpp"

namespace ow::cli::tui {

namespace {

using Clock = std::chrono::steady_clock;
using Guarded = CursorGuardBackend<::ow::tui::FdWriter>;

struct StartupCleanup {
  client::ProductionDaemonTransport transport;
  core::TuiAttachmentLeaseId lease_id;
  bool terminate = false;
};

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void phase_done(std::string_view phase, Clock::time_point since) {
  OW_LOG_DEBUG(kStartupTarget, "startup phase finished", {"phase", phase}, {"elapsed_ms", elapsed_ms(since)},
               {"outcome", "ok"});
}

rt::Task<void> release_lease(client::ProductionDaemonTransport transport, core::TuiAttachmentLeaseId lease_id) {
  auto released = co_await transport.release_tui_attachment(lease_id);
  (void)released;
}

// One SIGINT: before the render loop claimed start-up it cancels start-up; after, it detaches.
rt::Task<void> ctrl_c_guard(rt::watch::Receiver<std::uint64_t> listener,
                            std::shared_ptr<std::atomic<StartupClaimState>> claim,
                            std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                            std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx, StartupCleanup cleanup) {
  auto changed = co_await listener.changed();
  if (!changed) co_return;
  StartupClaimState expected = StartupClaimState::Starting;
  if (claim->compare_exchange_strong(expected, StartupClaimState::Cancelled)) {
    auto sent = cleanup_tx->send(std::move(cleanup));
    (void)sent;
  } else if (expected == StartupClaimState::ClaimedByRenderLoop) {
    auto sent = interrupt_tx->send(std::monostate{});
    (void)sent;
  }
}

// The render loop's view of the rest of the interface.
class ProductionHandlers final : public ScreenRenderLoopHandlers, public ExternalHandler<TuiExternalEvent> {
 public:
  ProductionHandlers(rt::Runtime& runtime, const config::TuiConfig& config,
                     const client::ProductionDaemonTransport& transport, const TuiEventSender& sender,
                     std::shared_ptr<TerminalEscapeSink> title)
      : ScreenRenderLoopHandlers(config), runtime_(runtime), config_(config), transport_(transport), sender_(sender),
        link_(runtime, config, transport, sender, refresh, state_refresh_task, std::move(title)) {}

  StateRefreshRuntime refresh;
  StateRefreshTaskSlot state_refresh_task;

  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) override {
    animations_ = link_.animation_context();
    return screen().render(state, frame, &animations_);
  }
  TerminalAction handle_event(AppState& state, const ::ow::tui::Event& event) override {
    return ::ow::cli::tui::handle_event(state, config_, event, runtime_.clock().now());
  }
  DispatchFlags handle_terminal_event(AppState& state, const TerminalAction& action) override {
    TerminalContext context{state, config_, TaskHandles{runtime_, transport_, sender_}, refresh, runtime_.clock().now()};
    const TerminalOutcome outcome = ::ow::cli::tui::handle_terminal_event(context, action);
    return DispatchFlags{false, outcome.redraw};
  }
  void mark_disconnected(AppState& state, rt::Instant now) override { LinkBridge::mark_disconnected(state, now); }

  ExternalFlags handle_external_event(AppState& state, TuiExternalEvent item) override {
    const LinkOutcome outcome = link_.handle(state, std::move(item));
    return ExternalFlags{outcome.clear_terminal, outcome.redraw, outcome.stop_batch};
  }

 private:
  rt::Runtime& runtime_;
  const config::TuiConfig& config_;
  const client::ProductionDaemonTransport& transport_;
  const TuiEventSender& sender_;
  LinkBridge link_;
  AnimationContext animations_;
};

rt::Task<std::expected<RenderLoopExit, RenderLoopError>> drive_render_loop(RenderLoop<Guarded>* loop, AppState* state,
                                                                            RenderLoopRunContext context,
                                                                            ::ow::tui::TerminalEventSource* source,
                                                                            TuiEventReceiver* receiver,
                                                                            ProductionHandlers* handlers, rt::Clock* clock) {
  co_return co_await run_with_event_sources<Guarded, TuiExternalEvent>(*loop, *state, context, *source, *receiver,
                                                                      *handlers, *handlers, *clock);
}

// Seeds the last turn's outcome from the hydrated cards (those after the newest prompt), then
// the emitter, which writes the first status before the first frame.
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

// Waits for the handles until the deadline; the number still running after it.
rt::Task<std::size_t> wait_bounded(rt::Clock* clock, std::vector<rt::JoinHandle<void>>* handles, rt::Duration bound) {
  const rt::Instant deadline = clock->now() + bound;
  for (auto& handle : *handles) {
    if (handle.is_finished()) continue;
    auto outcome = co_await rt::select_biased(handle.on_join(), rt::on_deadline(*clock, deadline));
    if (outcome.index() == 1) break;
  }
  co_return prune_and_count_pending(*handles);
}

struct SideTasks {
  std::optional<rt::JoinHandle<void>> forwarder, heartbeat, animation, watchdog;
  void abort_stream_tasks() {
    if (forwarder) forwarder->abort();
    if (heartbeat) heartbeat->abort();
  }
  void abort_all() {
    abort_stream_tasks();
    if (animation) animation->abort();
    if (watchdog) watchdog->abort();
  }
};

// Prints `text` on standard error unless the editor owns the terminal; false on a write error.
bool print_exit_text(std::string_view text) {
  std::cerr << text;
  std::cerr.flush();
  return static_cast<bool>(std::cerr);
}

struct TeardownInput {
  std::expected<RenderLoopExit, RenderLoopError> outcome;
  bool interrupted = false;
  bool editor_open = false;
};

rt::Task<StartupResult> finish_render_loop_exit(client::ProductionDaemonTransport transport,
                                                core::TuiAttachmentLeaseId lease_id, core::SessionId session_id,
                                                TeardownInput input) {
  const std::string id = session_id.as_str();
  if (!input.outcome) {
    auto released = co_await transport.release_tui_attachment(lease_id);
    if (!released) {
      OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease after render-loop error",
                  {"release_error", released.error().display()});
    }
    co_return StartupResult(std::unexpected(input.outcome.error().message));
  }
  const RenderLoopExit exit = *input.outcome;
  bool written = true;
  switch (exit.kind) {
    case RenderLoopExit::Kind::Detach: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease", {"error", released.error().display()});
      }
      if (!input.editor_open) {
        written = print_exit_text(reattach_text(id));
      } else {
        OW_LOG_INFO(kTeardownTarget,
                    "session detached while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id});
      }
      break;
    }
    case RenderLoopExit::Kind::Involuntary: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease after involuntary exit",
                    {"error", released.error().display()});
      }
      const auto reason = static_cast<InvoluntaryDetachReason>(exit.payload);
      if (!input.editor_open) {
        written = print_exit_text(involuntary_detach_output(reason, id) + "\n");
      } else {
        OW_LOG_WARN(kTeardownTarget,
                    "TUI stopped involuntarily while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id}, {"cause", static_cast<int>(exit.payload)});
      }
      break;
    }
    case RenderLoopExit::Kind::Terminate: {
      auto released = co_await transport.release_tui_attachment(lease_id);
      if (!released) {
        OW_LOG_WARN(kTeardownTarget, "failed to release TUI attachment lease before terminate",
                    {"error", released.error().display()});
      }
      auto terminated = co_await transport.terminate();
      if (!terminated) {
        co_return StartupResult(std::unexpected("failed to terminate daemon session: " + terminated.error().display()));
      }
      break;
    }
    case RenderLoopExit::Kind::LeaseLost: {
      // The lease is gone: nothing to release. No crash log is written in this build.
      const auto cause = static_cast<LeaseLostCause>(exit.payload);
      if (!input.editor_open) {
        written = print_exit_text(lease_lost_exit_output(cause, id, std::nullopt) + "\n");
      } else {
        OW_LOG_WARN(kTeardownTarget,
                    "TUI lease lost while the external editor owned the terminal; reattach with ostrawind attach",
                    {"session_id", id}, {"reason", static_cast<int>(exit.payload)});
      }
      break;
    }
  }
  if (!written) co_return StartupResult(std::unexpected(std::string("failed to write exit text to standard error")));
  if (input.interrupted) co_return StartupResult(std::unexpected(std::string(kStartupCancelledText)));
  co_return StartupResult();
}

rt::Task<StartupResult> run_inner(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                                  config::TuiConfig config, std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                                  std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx,
                                  std::shared_ptr<rt::oneshot::Receiver<std::monostate>> interrupt_rx) {
  using R = StartupResult;
  const Clock::time_point started = Clock::now();
  OW_LOG_DEBUG(kStartupTarget, "TUI attach sequence beginning", {"phase", "tui_attach_start"}, {"outcome", "ok"});
  if (!attachment) co_return R(std::unexpected(std::string("no live session attachment was provided")));
  LiveSessionAttachment& a = *attachment;

  Clock::time_point phase = Clock::now();
  std::optional<client::ProductionDaemonTransport> built = a.transport;
  if (!built) {
    auto made = client::ProductionDaemonTransport::from_base_url(a.base_url, a.bearer_token);
    if (!made) co_return R(std::unexpected(made.error()));
    built.emplace(std::move(*made));
  }
  const client::ProductionDaemonTransport transport = *built;
  const core::TuiAttachmentLeaseId lease_id = a.lease.lease_id;
  phase_done("transport_creation", phase);

  phase = Clock::now();
  auto claim = std::make_shared<std::atomic<StartupClaimState>>(StartupClaimState::Starting);
  // Registered here, before anything awaits, so a SIGINT from now on cancels start-up.
  auto listener = rt::listen(rt::Signal::interrupt);
  std::optional<rt::JoinHandle<void>> guard;
  if (listener) {
    StartupCleanup cleanup{transport, lease_id, a.terminate_on_startup_cancel};
    guard = runtime->spawn(ctrl_c_guard(std::move(*listener), claim, cleanup_tx, interrupt_tx, std::move(cleanup)),
                           "tui-ctrl-c-guard");
  }
  struct AbortGuard {
    std::optional<rt::JoinHandle<void>>* guard;
    ~AbortGuard() {
      if (*guard) (*guard)->abort();
    }
  } guard_abort{&guard};
  phase_done("ctrl_c_guard_setup", phase);

  phase = Clock::now();
  auto health = co_await transport.health();
  if (!health) {
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected("failed to attach to daemon health endpoint: " + health.error().display()));
  }
  if (auto checked = check_health_reply(*health, a.session_id, a.project_directory); !checked) {
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected(std::move(checked.error())));
  }
  phase_done("health_check", phase);

  phase = Clock::now();
  auto stream = transport.open_event_stream();
  if (!stream) {
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected("failed to connect to daemon events stream: " + stream.error().display()));
  }
  auto [sender, receiver] = external_channel();
  phase_done("event_stream_open", phase);

  phase = Clock::now();
  SideTasks side;
  side.forwarder = spawn_event_stream_forwarder(*runtime, std::move(*stream), sender);
  side.heartbeat = spawn_tui_lease_heartbeat(*runtime, transport, a.lease, sender);
  // Whatever path leaves this frame, no side task outlives it.
  struct AbortSide {
    SideTasks* tasks;
    ~AbortSide() { tasks->abort_all(); }
  } abort_side{&side};
  phase_done("event_forwarder_heartbeat_spawn", phase);

  phase = Clock::now();
  auto fetched = co_await fetch_attach_snapshots(transport);
  if (!fetched) {
    side.abort_stream_tasks();
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected(std::move(fetched.error())));
  }
  phase_done("attach_snapshots_fetch", phase);

  phase = Clock::now();
  std::vector<TuiExternalEvent> kept;
  auto counters = co_await drain_and_refetch(transport, &receiver, &*fetched, &kept);
  if (!counters) {
    side.abort_stream_tasks();
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected(std::move(counters.error())));
  }
  AppState state = build_attached_state(
      AttachIdentity{a.session_id, a.active_model, a.available_facets, a.announce_attach}, *health, *fetched, config,
      runtime->clock().now());
  state.terminal_titles_enabled = config.terminal_titles;
  state.tui_log_path = a.tui_log_path;
  OW_LOG_DEBUG(kStartupTarget, "startup phase finished", {"phase", "prehydration_event_drain"},
               {"elapsed_ms", elapsed_ms(phase)}, {"outcome", "ok"}, {"drain_iters", counters->drain_iters},
               {"fetch_count", counters->fetch_count});
  OW_LOG_DEBUG(kStartupTarget, "startup phase finished \xE2\x80\x94 catalog deferred to query mode",
               {"phase", "fetch_attach_file_catalog"}, {"file_count", 0}, {"elapsed_ms", 0}, {"outcome", "deferred"});

  state.confirm_quit = effective_confirm_quit(config, quit_preferences::load());

  phase = Clock::now();
  const std::size_t max_entries = config.history.max_entries;
  std::shared_ptr<PromptHistoryStores> history_stores;
  if (a.data_path) {
    auto loaded = load_for_config(a.data_path, a.project_directory, config.history.persist, max_entries);
    if (loaded) {
      history_stores = std::make_shared<HistoryFileStores>(*loaded);
      state.prompt_history = std::move(loaded->history);
    } else {
      state.prompt_history = PromptHistory::empty(max_entries);
      push_runtime_note(state, NoteKind::caution, "Prompt history unavailable: " + loaded.error().display());
    }
  } else {
    state.prompt_history = PromptHistory::empty(max_entries);
  }
  state.input_history_mode = static_cast<std::uint8_t>(config.history.input_history_mode);
  phase_done("prompt_history_load", phase);

  phase = Clock::now();
  tui_text::prewarm_syntax_set();
  phase_done("syntax_highlighting_prewarm", phase);

  phase = Clock::now();
  auto terminal_guard = enter(config);
  if (!terminal_guard) {
    side.abort_stream_tasks();
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected(terminal_guard.error().display()));
  }
  if (a.emit_attached) a.emit_attached();
  OW_LOG_INFO(kLifecycleTarget, "terminal lifecycle entered", {"record", "terminal_lifecycle_enter"});
  phase_done("terminal_lifecycle_enter", phase);

  phase = Clock::now();
  {
    // Resolution cannot fail in this build; a failure would still give the lease back.
    const tui_theme::ResolvedTheme resolved =
        tui_theme::resolve_theme(config, terminal_guard->dark_background(),
                                 terminal_guard->color_mode() == ColorMode::TrueColor ? tui_theme::ColorMode::TrueColor
                                                                                      : tui_theme::ColorMode::Ansi256);
    state.theme = resolved.theme;
    state.theme_dark_background = resolved.dark;
    state.theme_notice = resolved.warning;
    if (config.theme_file) {
      const std::filesystem::path file(*config.theme_file);
      state.theme_name = file.stem().empty() ? *config.theme_file : file.stem().string();
    }
    state.available_themes.clear();
  }
  phase_done("theme_resolution_and_seeding", phase);

  auto loop = std::make_unique<RenderLoop<Guarded>>(Guarded(Guarded::Inner(::ow::tui::FdWriter(STDERR_FILENO))),
                                                    runtime->clock());
  if (auto cleared = loop->terminal().clear(); !cleared) {
    side.abort_stream_tasks();
    loop.reset();
    terminal_guard->restore();
    co_await release_lease(transport, lease_id);
    co_return R(std::unexpected(cleared.error().message()));
  }
  // Titles and program status go out at once until the render loop takes the gates over.
  auto title_sink = std::make_shared<GatedTerminalEscapeSink>(
      config.terminal_titles, std::make_shared<ProductionTerminalEscapeSink>(STDERR_FILENO));
  std::shared_ptr<ProgramStatusEmitter> program_status = construct_program_status_reporting(state);
  (void)title_sink->emit_escape(state.session_title.text(config.terminal_titles && state.terminal_titles_enabled));
  side.animation = spawn_animation_ticker(*runtime, config.animations, sender);
  side.watchdog = spawn_busy_watchdog_ticker(*runtime, sender);
  ProductionHandlers handlers(*runtime, config, transport, sender, title_sink);
  handlers.refresh.event_stream_forwarder = side.forwarder;
  handlers.refresh.prompt_history.stores = std::move(history_stores);
  maybe_submit_initial_prompt(a.initial_prompt, state, TaskHandles{*runtime, transport, sender});
  OW_LOG_DEBUG(kStartupTarget, "startup phase finished", {"phase", "first_render"}, {"elapsed_ms", elapsed_ms(started)},
               {"outcome", "ok"}, {"total_attach_ms", elapsed_ms(started)});

  StartupClaimState expected = StartupClaimState::Starting;
  if (!claim->compare_exchange_strong(expected, StartupClaimState::ClaimedByRenderLoop)) {
    // SIGINT won: `run` is already dropping this sequence.
    for (;;) co_await rt::sleep(runtime->clock(), std::chrono::hours(24));
  }

  TerminalGuard* entered = &*terminal_guard;
  loop->set_resize_keyboard_repush([entered] { entered->refresh_keyboard_enhancement_after_resize(); });
  loop->set_terminal_title_sink(title_sink);
  loop->set_program_status_emitter(program_status->gate());
  loop->set_state_observer([program_status](const AppState& seen) { program_status->observe_projection(seen); });
  // Notices the drain kept reach the loop first, in the order they came.
  for (TuiExternalEvent& item : kept) (void)handlers.handle_external_event(state, std::move(item));
  kept.clear();

  ::ow::tui::ReaderEventSource source;
  RenderLoopRunContext loop_context{config.slow_refresh};
  auto loop_task = runtime->spawn(drive_render_loop(loop.get(), &state, loop_context, &source, &receiver, &handlers,
                                                    &runtime->clock()),
                                  "tui-render-loop");
  auto woke = co_await rt::select_random(loop_task.on_join(), interrupt_rx->on_recv());
  TeardownInput input{std::unexpected(RenderLoopError{"render loop ended without an outcome"}), false, false};
  if (woke.index() == 1 && std::get<1>(woke)) {
    claim->store(StartupClaimState::RenderLoopEnded);
    loop_task.abort();
    auto joined = co_await loop_task.join();
    (void)joined;
    input.interrupted = true;
    input.outcome = RenderLoopExit{RenderLoopExit::Kind::Detach};
  } else {
    std::optional<rt::JoinResult<std::expected<RenderLoopExit, RenderLoopError>>> joined;
    if (woke.index() == 0) {
      joined.emplace(std::move(std::get<0>(woke)));
    } else {
      joined.emplace(co_await loop_task.join());
    }
    if (*joined) {
      input.outcome = std::move(**joined);
    } else {
      input.outcome = std::unexpected(RenderLoopError{"render loop task failed"});
    }
  }
  OW_LOG_INFO(kLifecycleTarget, "TUI render loop returned", {"record", "tui_render_loop_exit"});

  // Teardown: stop background work, give the terminal back, wait briefly for pending work.
  side.forwarder->abort();
  if (handlers.state_refresh_task) handlers.state_refresh_task->abort();
  if (handlers.refresh.history_task) handlers.refresh.history_task->abort();
  input.editor_open = state.editor_open;
  const bool main_screen = !terminal_guard->alternate_screen();
  if (main_screen && !input.editor_open) {
    // The last frame stays on the main screen: whatever comes next starts below it.
    auto& backend = loop->terminal().backend();
    if (auto size = backend.size(); size && size->height > 0) {
      (void)backend.set_cursor_position(::ow::tui::Position{0, static_cast<std::uint16_t>(size->height - 1)});
      (void)backend.flush();
    }
  }
  loop.reset();
  flush_program_status_at_teardown(*program_status, input.editor_open);
  terminal_guard->restore();
  if (main_screen && !input.editor_open) {
    std::cerr << '\n';
    std::cerr.flush();
  }
  OW_LOG_INFO(kLifecycleTarget, "TUI terminal restored after render loop", {"record", "tui_terminal_restored"});
  if (prune_and_count_pending(handlers.refresh.prompt_history.writes) > 0) {
    if (!input.editor_open) {
      const std::vector<std::string_view> lines = teardown_wait_status_lines(false, true);
      (void)write_status_lines(std::cerr, lines);
    }
    (void)co_await wait_bounded(&runtime->clock(), &handlers.refresh.prompt_history.writes, std::chrono::seconds(2));
  }
  side.abort_all();
  if (guard) {
    guard->abort();
    auto guard_done = co_await guard->join();
    (void)guard_done;
  }
  co_return co_await finish_render_loop_exit(transport, lease_id, a.session_id, std::move(input));
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto skip_empty = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
  };
  return skip_empty(a) == skip_empty(b);
}

std::expected<void, std::string> check_health_reply(const core::HealthResponse& health, const core::SessionId& session_id,
                                                    const std::filesystem::path& project_directory) {
  if (health.session_id != session_id) {
    return std::unexpected("daemon health session mismatch: attachment expected " + session_id.as_str() +
                           ", daemon reported " + health.session_id.as_str());
  }
  if (!same_path_components(health.project_path, project_directory)) {
    return std::unexpected("daemon health project path mismatch: attachment expected " + project_directory.string() +
                           ", daemon reported " + health.project_path.string());
  }
  return {};
}

bool effective_confirm_quit(const config::TuiConfig& config, bool stored) { return config.confirm_quit.value_or(stored); }

rt::Task<StartupResult> run(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                            config::TuiConfig config) {
  auto [cleanup_tx, cleanup_rx] = rt::oneshot::channel<StartupCleanup>();
  auto [interrupt_tx, interrupt_rx] = rt::oneshot::channel<std::monostate>();
  auto inner = runtime->spawn(
      run_inner(runtime, std::move(attachment), std::move(config),
                std::make_shared<rt::oneshot::Sender<StartupCleanup>>(std::move(cleanup_tx)),
                std::make_shared<rt::oneshot::Sender<std::monostate>>(std::move(interrupt_tx)),
                std::make_shared<rt::oneshot::Receiver<std::monostate>>(std::move(interrupt_rx))),
      "tui-attach");
  auto woke = co_await rt::select_random(inner.on_join(), cleanup_rx.on_recv());
  if (woke.index() == 1 && std::get<1>(woke)) {
    StartupCleanup cleanup = std::move(*std::get<1>(woke));
    inner.abort();
    auto dropped = co_await inner.join();
    (void)dropped;
    OW_LOG_INFO(kLifecycleTarget, "TUI terminal restored after startup cancellation", {"record", "tui_terminal_restored"});
    co_await release_lease(cleanup.transport, cleanup.lease_id);
    if (cleanup.terminate) {
      auto terminated = co_await cleanup.transport.terminate();
      (void)terminated;
    }
    co_return StartupResult(std::unexpected(std::string(kStartupCancelledText)));
  }
  // No co_await inside a conditional expression: gcc 12 frees its temporaries too early.
  std::optional<rt::JoinResult<StartupResult>> joined;
  if (woke.index() == 0) {
    joined.emplace(std::move(std::get<0>(woke)));
  } else {
    joined.emplace(co_await inner.join());
  }
  StartupResult result = std::unexpected(std::string("terminal interface task failed"));
  if (*joined) result = std::move(**joined);
  co_return result;
}

}  // namespace ow::cli::tui

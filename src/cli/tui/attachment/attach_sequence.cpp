// The attach sequence, from a claimed lease to the render loop's end: checks the daemon, opens
// its event stream, starts the side tasks, hydrates the state, enters the terminal, runs the
// loop and gives the terminal back.
#include <chrono>
#include <iostream>

#include "base/log/log.hpp"
#include "cli/tui/attachment/crash_log.hpp"
#include "crash_reporting/panic.hpp"
#include "cli/tui/attachment/history_stores.hpp"
#include "cli/tui/attachment/hydration.hpp"
#include "cli/tui/attachment/lease.hpp"
#include "cli/tui/attachment/startup_parts.hpp"
#include "cli/tui/duder/reporter.hpp"
#include "cli/tui/link/feedback_submission.hpp"
#include "cli/tui/escape_sinks/escape_sinks.hpp"
#include "cli/tui/event_stream/event_stream.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/prompt_history/history_file.hpp"
#include "cli/tui/quit_preferences/quit_preferences.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "rt/select.hpp"
#include "rt/signal.hpp"
#include "rt/time.hpp"
#include "tui_text/code/syntax_set.hpp"
#include "cli/tui/theme/resolve_theme.hpp"
#include "core/ids/directories.hpp"
#include "config/loader/environment.hpp"

namespace ow::cli::tui::startup_parts {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void phase_done(std::string_view phase, Clock::time_point since) {
  OW_LOG_DEBUG(kStartupTarget, "startup phase finished", {"phase", phase}, {"elapsed_ms", elapsed_ms(since)},
               {"outcome", "ok"});
}

// The terminal guard as the external editor borrows it.
class GuardedEditorTerminal final : public EditorTerminal {
 public:
  explicit GuardedEditorTerminal(TerminalGuard& guard) : guard_(guard) {}
  void pause() override { guard_.pause(); }
  void resume() override { guard_.resume(); }

 private:
  TerminalGuard& guard_;
};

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

}  // namespace

rt::Task<StartupResult> run_inner(rt::Runtime* runtime, std::optional<LiveSessionAttachment> attachment,
                                  config::TuiConfig config, std::shared_ptr<rt::oneshot::Sender<StartupCleanup>> cleanup_tx,
                                  std::shared_ptr<rt::oneshot::Sender<std::monostate>> interrupt_tx,
                                  std::shared_ptr<rt::oneshot::Receiver<std::monostate>> interrupt_rx) {
  using R = StartupResult;
  const Clock::time_point started = Clock::now();
  OW_LOG_DEBUG(kStartupTarget, "TUI attach sequence beginning", {"phase", "tui_attach_start"}, {"outcome", "ok"});
  if (!attachment) co_return R(std::unexpected(std::string("no live session attachment was provided")));
  LiveSessionAttachment& a = *attachment;
  set_session_id(a.session_id.as_str());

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
  state.local_sessions_dir = a.local_sessions_dir;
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
    const tui::theme::ResolvedTheme resolved =
        tui::theme::resolve_theme(config, terminal_guard->dark_background(),
                                 terminal_guard->color_mode() == ColorMode::TrueColor ? tui_theme::ColorMode::TrueColor
                                                                                      : tui_theme::ColorMode::Ansi256);
    state.theme = resolved.theme;
    state.theme_dark_background = resolved.dark;
    state.theme_color_mode = resolved.color_mode == tui_theme::ColorMode::Ansi256 ? 1 : 0;
    state.theme_notice = resolved.warning;
    if (config.theme_file) {
      const std::filesystem::path file(*config.theme_file);
      state.theme_name = file.stem().empty() ? *config.theme_file : file.stem().string();
    }
    state.available_themes.clear();  // the discovery below fills it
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
  handlers.refresh.event_stream_forwarder = std::make_shared<ForwarderSlot>(side.forwarder->abort_handle());
  GuardedEditorTerminal editor_terminal(*terminal_guard);
  handlers.editor_terminal = &editor_terminal;
  handlers.refresh.prompt_history.stores = std::move(history_stores);
  // The theme picker's list, found once, now that the theme is seeded.
  maybe_spawn_theme_discovery(*runtime, sender, handlers.refresh, config::user_config_dir());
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
  // Inside a duder pane the reporter starts now that the start-up can no longer be cancelled, and
  // sees the hydrated state at once; it observes each iteration before the program status does.
  std::optional<duder::DuderReporterHandle> duder_reporter;
  if (std::optional<DuderEnv> duder_env = DuderEnv::from_process()) {
    if (auto root = core::data_root()) {
      duder_reporter.emplace(duder::DuderReporterHandle::start(std::move(*duder_env), *root));
      duder_reporter->observe(state);
      handlers.set_orchestrator_reporter(std::make_shared<duder::DuderTitleReporter>(*duder_reporter));
    }
  }
  loop->set_state_observer([program_status, duder_reporter](const AppState& seen) {
    if (duder_reporter) duder_reporter->observe(seen);
    program_status->observe_projection(seen);
  });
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
      // A panic of the interface: its crash log now, its path printed once the terminal is back.
      if (joined->error().is_panic()) {
        const crash_reporting::PanicInfo panic = crash_reporting::describe_panic(joined->error().payload);
        input.crash_log = write_crash_log(CrashLogContext{CrashLogContext::Panic{panic.message, panic.location, panic.backtrace}});
      }
      input.outcome = std::unexpected(RenderLoopError{"render loop task failed"});
    }
  }
  OW_LOG_INFO(kLifecycleTarget, "TUI render loop returned", {"record", "tui_render_loop_exit"});

  // Teardown: stop background work, give the terminal back, wait briefly for pending work.
  side.forwarder->abort();
  abort_editor_shellout_tasks(handlers.refresh);
  abort_theme_preview(handlers.refresh);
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
  if (duder_reporter) co_await duder_reporter->shutdown();
  // A feedback report on its way is given a while to land; one that outlasts it is left to
  // finish on its own.
  if (prune_and_count_pending(handlers.refresh.feedback_submissions) > 0) {
    if (!input.editor_open) (void)write_status_lines(std::cerr, teardown_wait_status_lines(true, false));
    (void)co_await wait_bounded(&runtime->clock(), &handlers.refresh.feedback_submissions, kFeedbackTeardownWait);
  }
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
  input.daemon = a.base_url;
  co_return co_await finish_render_loop_exit(transport, lease_id, a.session_id, std::move(input));
}

}  // namespace ow::cli::tui::startup_parts

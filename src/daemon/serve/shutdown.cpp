#include "daemon/serve/shutdown.hpp"

#include <unistd.h>

#include "base/log/log.hpp"
#include "telemetry/provider.hpp"
#include "daemon/extension_host_ops/plugin_card_admission.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/hooks/bash_runner.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/serve/mcp_servers.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/cache_warming_start.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/system_reminders/events.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"
#include "rt/signal.hpp"
#include "rt/timeout.hpp"
#include "session_history/lock.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::serve {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kShutdownTarget = "ostrawind_daemon";
constexpr std::string_view kCleanupTarget = "ostrawind_daemon::unused_session_cleanup";
// How long a turn in flight at shutdown has to end by itself before it is aborted.
constexpr rt::Duration kTurnSettleGrace = 3s;

// Waits, at most `limit` in all, until every sub-agent's finalization has run (after
// abort_all each watcher finalizes its aborted sub-agent); false when the time ran out.
rt::Task<bool> wait_for_subagent_finalizations(const jobs::JobRegistry& registry, rt::Duration limit) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = clock.now() + limit;
  for (const core::JobSnapshot& job : registry.snapshots()) {
    const std::shared_ptr<jobs::FinalizationLatch> latch = registry.finalization_latch(job.handle);
    if (!latch || latch->is_done()) continue;
    const rt::Duration left = deadline - clock.now();
    if (left <= rt::Duration::zero()) co_return false;
    rt::Task<void> released = latch->wait_released();
    auto done = co_await rt::timeout(clock, left, std::move(released));
    if (!done) co_return false;
  }
  co_return true;
}

std::uint64_t ms_since(rt::Instant from) { return elapsed_ms(rt::current_clock().now() - from); }

enum class Trigger { watch, interrupt, terminate };

// The first trigger, polled in a fresh random order on every wake-up. A signal whose listener
// could not be installed: SIGTERM is left out; a missing SIGINT listener ends the wait.
rt::Task<Trigger> wait_for_trigger(rt::watch::Receiver<bool>* shutdown,
                                   std::optional<rt::watch::Receiver<std::uint64_t>>* interrupt,
                                   std::optional<rt::watch::Receiver<std::uint64_t>>* terminate) {
  if (!*interrupt) co_return Trigger::interrupt;
  auto watch = shutdown->on_changed();
  auto ctrl_c = (*interrupt)->on_changed();
  if (*terminate) {
    auto sigterm = (*terminate)->on_changed();
    auto won = co_await rt::select_random(watch, ctrl_c, sigterm);
    co_return won.index() == 0 ? Trigger::watch : won.index() == 1 ? Trigger::interrupt : Trigger::terminate;
  }
  auto won = co_await rt::select_random(watch, ctrl_c);
  co_return won.index() == 0 ? Trigger::watch : Trigger::interrupt;
}

rt::Task<void> run_graceful_shutdown(std::shared_ptr<state::AppState> state, DrainStarted drain_started,
                                     rt::watch::Receiver<bool> shutdown,
                                     std::optional<rt::watch::Receiver<std::uint64_t>> interrupt,
                                     std::optional<rt::watch::Receiver<std::uint64_t>> terminate) {
  const Trigger trigger = co_await wait_for_trigger(&shutdown, &interrupt, &terminate);
  switch (trigger) {
    case Trigger::watch: OW_LOG_INFO(kShutdownTarget, "shutdown: watch channel fired"); break;
    case Trigger::interrupt: OW_LOG_INFO(kShutdownTarget, "shutdown: ctrl+c received"); break;
    case Trigger::terminate: OW_LOG_INFO(kShutdownTarget, "shutdown: sigterm received"); break;
  }
  // Every task that watches the signal stops; a send without receivers is fine.
  (void)state->events.shutdown_sender->send(true);
  // From here no release hands the turn slot out or announces the session idle.
  std::optional<rt::JoinHandle<void>> reload = session_switch::SessionTurnSlotArbiter::take_queued_reload_for_shutdown(state);
  if (reload) {
    reload->abort();
    (void)co_await join_within(&*reload, 100ms);
  }

  // Plugin invocations and plugin streams come with the plugin runtime.
  const rt::Instant teardown = rt::current_clock().now();
  (void)drain_started->set(teardown);
  const std::size_t mcp_server_count = state->services.mcp_handles.load()->size();
  OW_LOG_INFO(kShutdownTarget, "shutdown: MCP teardown starting", {"elapsed_ms", ms_since(teardown)},
              {"mcp_server_count", mcp_server_count});
  {
    // The MCP servers (each bounded by 5 s of its own), the shell services (SIGTERM, then until
    // now + 5 s, at most 7 s each) and the language servers (now + 5 s) side by side.
    const auto deadline = lsp_runtime::shutdown_deadline(std::chrono::steady_clock::now());
    std::shared_ptr<state::ServiceManager> services = state->services.service_manager;
    std::shared_ptr<state::LspPool> lsp = state->services.lsp_pool;
    auto mcp_down = rt::spawn(shutdown_mcp_servers(state), "mcp-shutdown");
    auto services_down = rt::spawn(services->shutdown(deadline), "services-shutdown");
    auto lsp_down = rt::spawn(lsp->shutdown(deadline), "lsp-shutdown");
    (void)co_await mcp_down.join();
    (void)co_await services_down.join();
    (void)co_await lsp_down.join();
  }
  OW_LOG_INFO(kShutdownTarget, "shutdown: MCP teardown complete", {"elapsed_ms", ms_since(teardown)});

  std::shared_ptr<sync::SyncAuthority> authority = state->events.sync_authority;
  if (auto closed = co_await authority->close_surfaces(); !closed)
    OW_LOG_WARN(kShutdownTarget, "shutdown: surface publication admission close failed", {"error", "surface authority has stopped"});

  const auto drained = co_await dispatch::request_drain(state->events.drain_requests);
  if (!drained)
    OW_LOG_WARN(kShutdownTarget, "shutdown: dispatch drain barrier was unavailable");
  state->events.events_drained->send_replace(true);
  OW_LOG_INFO(kShutdownTarget, "shutdown: events drained signal sent", {"elapsed_ms", ms_since(teardown)});
}

// Decides on the blocking pool whether the session was ever used, and removes it when it was not.
rt::Task<void> reap_or_retain_session(const StartupContext* ctx, std::shared_ptr<state::AppState> app) {
  namespace cleanup = unused_session_cleanup;
  const core::SessionId& id = ctx->session_id;
  auto inputs = std::make_shared<const cleanup::ReapInputs>(cleanup::ReapInputs{
      .sessions_dir = ctx->options().sessions_dir,
      .session_id = id,
      .storage = *ctx->session_storage,
      .public_history = app->services.public_history_service,
      .history_shows_turn_activity = app->session.session_history.messages->with(
          [](const history::HistoryLog& log) { return cleanup::history_shows_turn_activity(log); }),
      .prompt_usage_evidence = app->session.prompt_usage_evidence.load(),
      .session_usage_evidence = app->session.session_usage_evidence.load(),
      .fenrock_managed = ctx->registry_record_values.fenrock_managed});
  auto task = rt::spawn_blocking(
      [decide = inputs] {
        cleanup::ReapOutcome outcome = cleanup::reap_unused_session_on_shutdown(*decide);
        if (std::holds_alternative<cleanup::ReapOutcome::Reaped>(outcome.v))
          cleanup::release_reaped_session(decide->storage, decide->session_id);
        return outcome;
      },
      "unused-session-cleanup");
  auto joined = co_await task.join();
  if (!joined) {
    OW_LOG_WARN(kCleanupTarget, "session cleanup blocking task failed during shutdown", {"log_session_id", id.as_str()},
                {"error", joined.error().is_panic() ? joined.error().message : std::string("task was cancelled")});
    co_return;
  }
  if (const auto* kept = std::get_if<cleanup::ReapOutcome::Kept>(&joined->v)) {
    OW_LOG_DEBUG(kCleanupTarget, "retaining session after graceful shutdown", {"log_session_id", id.as_str()},
                 {"reason", kept->reason});
    co_return;
  }
  if (const auto* failed = std::get_if<cleanup::ReapOutcome::Failed>(&joined->v)) {
    OW_LOG_WARN(kCleanupTarget, "failed to reap never-used session after graceful shutdown",
                {"log_session_id", id.as_str()}, {"error", failed->error});
    co_return;
  }
  OW_LOG_INFO(kCleanupTarget, "reaped never-used session after graceful shutdown", {"log_session_id", id.as_str()});
}

void log_join(std::string_view panic_text, std::string_view joined_text, const JoinOutcome& outcome,
              const core::SessionId& id, rt::Instant drain) {
  if (outcome.kind == JoinOutcome::Kind::panicked)
    OW_LOG_ERROR(kShutdownTarget, panic_text, {"session_id", id.as_str()}, {"err", outcome.panic_message});
  OW_LOG_INFO(kShutdownTarget, joined_text, {"elapsed_ms", ms_since(drain)});
}

// The endpoint may take up to 5 s: on the blocking pool, the job built outside the coroutine
// (a capturing lambda made in one is freed twice under gcc 12).
rt::JoinHandle<void> start_crash_report_flush(std::shared_ptr<crash_reporting::CrashReportingGuard> crash) {
  return rt::spawn_blocking([crash = std::move(crash)] { (void)crash->flush(std::chrono::seconds(5)); },
                            "crash-report-flush");
}

}  // namespace

std::string_view JoinOutcome::text() const {
  switch (kind) {
    case Kind::completed: return "completed";
    case Kind::cancelled: return "cancelled";
    case Kind::panicked: return "panicked";
    case Kind::timed_out: return "timed_out";
  }
  return "completed";
}

void log_dispatch_timeout_diagnostic(const core::SessionId& session_id, std::uint64_t timeout_ms,
                                     const rt::mpsc::WeakSender<core::DaemonEvent>& events,
                                     const rt::watch::Receiver<bool>& events_drained,
                                     const dispatch::EnvelopeSender& broadcast) {
  const auto changed = events_drained.has_changed();
  OW_LOG_WARN(kShutdownTarget, "dispatch actor did not exit before timeout; aborting", {"session_id", session_id.as_str()},
              {"timeout_ms", timeout_ms}, {"strong_sender_count", events.strong_count()},
              {"events_drained", changed && *changed}, {"active_subscribers", broadcast.receiver_count()});
}

rt::Task<void> graceful_shutdown_future(std::shared_ptr<state::AppState> state, DrainStarted drain_started) {
  rt::watch::Receiver<bool> shutdown = state->events.shutdown_sender->subscribe();
  std::optional<rt::watch::Receiver<std::uint64_t>> interrupt;
  if (auto listened = rt::listen(rt::Signal::interrupt)) interrupt.emplace(std::move(*listened));
  std::optional<rt::watch::Receiver<std::uint64_t>> terminate;
  if (auto listened = rt::listen(rt::Signal::terminate)) terminate.emplace(std::move(*listened));
  return run_graceful_shutdown(std::move(state), std::move(drain_started), std::move(shutdown), std::move(interrupt),
                               std::move(terminate));
}

rt::Task<DaemonStartupError> startup_failure_cleanup(DaemonStartupError error, std::filesystem::path sessions_dir,
                                                     core::SessionId session_id,
                                                     std::optional<session_resume::ResumeSeedHandle> seed) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions_dir);
  auto lock = session_history::SessionStorageLock::try_acquire(roots.lock_path(session_id));
  if (!lock)
    OW_LOG_DEBUG(kShutdownTarget,
                 "startup failure cleanup: canonical storage lock not re-acquirable (startup-held or externally held); "
                 "draining without it",
                 {"session_id", session_id.as_str()});
  // Aborted before the drain, so its side-file write cannot begin after the drain has finished.
  if (seed) {
    seed->join.abort();
    auto joined = co_await seed->join.join();
    if (!joined)
      OW_LOG_WARN(kShutdownTarget, "startup failure cleanup: resume seed join after abort reported an error",
                  {"join_error", joined.error().is_panic() ? joined.error().message : std::string("task was cancelled")});
  }
  auto idle = co_await history::wait_for_history_session_idle(sessions_dir, session_id);
  if (!idle)
    OW_LOG_ERROR(kShutdownTarget, "startup failure cleanup: history writer drain failed", {"session_id", session_id.as_str()},
                 {"error", idle.error().display()});
  co_return error;
}

rt::Task<void> settle_plugin_cards_for_shutdown(std::shared_ptr<state::AppState> app, rt::Duration bound) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant started = clock.now();
  const rt::Instant deadline = started + bound;
  const std::uint64_t bound_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
  if (const std::shared_ptr<extension_host_ops::PluginCardAdmission> admission = app->services.plugin_card_admission) {
    admission->close();
    rt::Task<void> drained = admission->wait_for_card_admissions_drained();
    auto done = co_await rt::timeout(clock, bound, std::move(drained));
    if (!done)
      OW_LOG_WARN(kShutdownTarget, "shutdown: timed out draining durable plugin-card admissions; proceeding",
                  {"elapsed_ms", ms_since(started)}, {"timeout_secs", bound_secs});
  }
  auto drain = rt::spawn(system_reminders::drain_pending_daemon_messages(app), "shutdown-pending-daemon-messages");
  const rt::Duration left = std::max(deadline - clock.now(), rt::Duration::zero());
  auto joined = co_await join_within(&drain, left);
  if (!joined) {
    OW_LOG_WARN(kShutdownTarget,
                "shutdown: timed out waiting for pending durable plugin-card messages; drain continues detached; proceeding",
                {"elapsed_ms", ms_since(started)}, {"remaining_queue_len", app->session.pending_daemon_messages.size()});
  } else if (!*joined) {
    OW_LOG_ERROR(kShutdownTarget, "shutdown: pending durable plugin-card drain task failed; proceeding",
                 {"elapsed_ms", ms_since(started)}, {"err", joined->error().message});
  } else {
    OW_LOG_INFO(kShutdownTarget, "shutdown: durable plugin-card admissions closed and pending messages drained",
                {"elapsed_ms", ms_since(started)});
  }
}

rt::Task<std::expected<void, DaemonStartupError>> post_serve_teardown(StartupContext* ctx, ServeHandles* handles,
                                                                      DrainStarted drain_started,
                                                                      std::expected<void, std::error_code> serve_result) {
  std::shared_ptr<state::AppState> app = ctx->app_state;
  const core::SessionId id = ctx->session_id;
  // 1 and 2.
  ctx->early.runtime_watchdog->disarm("serve_exited");
  const rt::Instant drain = drain_started->get() ? *drain_started->get() : rt::current_clock().now();
  OW_LOG_INFO(kShutdownTarget, "shutdown: " + std::string(kHttpFramework) + " graceful drain complete",
              {"elapsed_ms", ms_since(drain)}, {"serve_ok", serve_result.has_value()});

  // Hooks still running would outlive the daemon in their own process groups.
  hooks::kill_running_hook_groups();

  // 5. The cache-warming supervisor, then the turn task (queued reloads are not built yet).
  if (handles->warm_supervisor) {
    state::stop_cache_warming(*app);
    auto joined = co_await join_within(&*handles->warm_supervisor, 1s);
    if (!joined) {
      handles->warm_supervisor->abort();
      OW_LOG_WARN(kShutdownTarget, "shutdown: cache-warming supervisor did not stop in time; aborted",
                  {"elapsed_ms", ms_since(drain)});
    } else {
      OW_LOG_INFO(kShutdownTarget, "shutdown: cache-warming supervisor joined", {"elapsed_ms", ms_since(drain)});
    }
    handles->warm_supervisor.reset();
  }
  std::optional<rt::JoinHandle<void>> turn =
      app->lifecycle.turn_task.with([](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::nullopt); });
  if (!turn) {
    OW_LOG_INFO(kShutdownTarget, "shutdown: no in-flight turn task to abort", {"elapsed_ms", ms_since(drain)});
  } else {
    // It has seen the shutdown and ends itself: its tools' process groups are stopped, their
    // results and the turn's outcome recorded. Aborted at once, a running tool's turn was left
    // without an outcome.
    auto settled = co_await join_within(&*turn, kTurnSettleGrace);
    if (settled) {
      OW_LOG_INFO(kShutdownTarget, "shutdown: in-flight turn task ended on its own", {"elapsed_ms", ms_since(drain)});
    } else {
      OW_LOG_INFO(kShutdownTarget, "shutdown: aborting in-flight turn task", {"elapsed_ms", ms_since(drain)});
      turn->abort();
      auto reaped = co_await join_within(&*turn, 100ms);
      if (!reaped) {
        OW_LOG_WARN(kShutdownTarget, "shutdown: turn task reap timed out; sender may linger", {"elapsed_ms", ms_since(drain)});
      } else {
        OW_LOG_INFO(kShutdownTarget, "shutdown: in-flight turn task reaped", {"elapsed_ms", ms_since(drain)});
      }
    }
  }

  co_await settle_plugin_cards_for_shutdown(app, 5s);

  // 9 to 11.
  if (app->services.job_registry) {
    app->services.job_registry->abort_all();
    // Each aborted sub-agent's watcher writes its completion to the session log; the process
    // must not end before they have, or the next resume reports them lost in a restart.
    const bool finalized = co_await wait_for_subagent_finalizations(*app->services.job_registry, 5s);
    if (!finalized)
      OW_LOG_WARN(kShutdownTarget, "shutdown: timed out waiting for subagent finalization; proceeding",
                  {"elapsed_ms", ms_since(drain)});
    app->services.job_registry->shutdown();
  }
  if (ctx->resume_seed) {
    ctx->resume_seed->join.abort();
    (void)co_await ctx->resume_seed->join.join();
    ctx->resume_seed.reset();
  }
  OW_LOG_INFO(kShutdownTarget, "shutdown: job registry torn down", {"elapsed_ms", ms_since(drain)});

  // The plugin instances: no reload publishes any more, running guest code is interrupted, and
  // the registrations still running (a reload's builds) end first.
  if (const std::shared_ptr<state::PluginLifecycleHandle> plugins = app->services.plugin_lifecycle.get()) {
    rt::Task<void> stopping = plugins->instance_manager()->shutdown();
    co_await std::move(stopping);
    OW_LOG_INFO(kShutdownTarget, "shutdown: plugin instances shut down", {"elapsed_ms", ms_since(drain)});
  }

  // 12 and 13: both stop on the shutdown signal.
  if (handles->heartbeat) {
    auto joined = co_await handles->heartbeat->join();
    log_join("heartbeat task panicked", "shutdown: heartbeat handle joined", classify_join_result(joined), id, drain);
  }
  if (handles->liveness_watchdog) {
    auto joined = co_await handles->liveness_watchdog->join();
    log_join("liveness watchdog task panicked", "shutdown: liveness watchdog handle joined", classify_join_result(joined),
             id, drain);
  }

  // 14. The state keeps senders of its own; the close handle ends the actor's input.
  if (handles->dispatch_actor) {
    const rt::mpsc::WeakSender<core::DaemonEvent> weak = app->events.event_sender.downgrade();
    app->events.event_input_close.close();
    auto joined = co_await join_within(&*handles->dispatch_actor, 5s);
    const JoinOutcome outcome = classify_timed_join_result(joined);
    if (outcome.kind == JoinOutcome::Kind::timed_out) {
      if (handles->events_drained)
        log_dispatch_timeout_diagnostic(id, 5000, weak, *handles->events_drained, app->events.event_broadcast);
      handles->dispatch_actor->abort();
    } else if (outcome.kind == JoinOutcome::Kind::panicked) {
      OW_LOG_ERROR(kShutdownTarget, "dispatch actor panicked", {"session_id", id.as_str()}, {"err", outcome.panic_message});
    }
    OW_LOG_INFO(kShutdownTarget, "shutdown: dispatch handle joined", {"elapsed_ms", ms_since(drain)}, {"outcome", outcome.text()});
  }

  // 15 to 18.
  const std::filesystem::path sessions = ctx->options().sessions_dir;
  auto idle = co_await history::wait_for_history_session_idle(sessions, id);
  if (!idle)
    OW_LOG_ERROR(kShutdownTarget, "history writer drain failed during shutdown", {"session_id", id.as_str()},
                 {"err", idle.error().display()});
  if (auto removed = registry::remove(sessions, id); !removed)
    OW_LOG_WARN(kShutdownTarget, "failed to remove registry on shutdown", {"session_id", id.as_str()},
                {"err", removed.error().display()});
  OW_LOG_INFO(kShutdownTarget, "shutdown: complete", {"elapsed_ms", ms_since(drain)});
  (void)::unlink(ctx->args().credential_file.c_str());

  // A session that was never used goes, and nothing of it stays behind; then the storage
  // handle, then logging.
  if (ctx->session_storage) co_await reap_or_retain_session(ctx, app);
  ctx->session_storage.reset();
  if (std::shared_ptr<telemetry::Guard> guard = ctx->early.telemetry) {
    // Waits up to 11 s for a collector: off the runtime's workers.
    co_await rt::spawn_blocking([guard] { guard->shutdown(); }, "telemetry-shutdown").join();
    telemetry::set_process_provider(nullptr);
  }
  if (std::shared_ptr<crash_reporting::CrashReportingGuard> crash = ctx->crash_reporting) {
    // After the trace exporter.
    auto flushed = start_crash_report_flush(std::move(crash));
    co_await flushed.join();
  }
  ctx->early.logging.reset();
  if (!serve_result)
    co_return std::unexpected(DaemonStartupError{DaemonStartupError::ServeFailed{
        base::FileError{"serve", {}, serve_result.error().value()}}});
  co_return std::expected<void, DaemonStartupError>();
}

}  // namespace ow::daemon::serve

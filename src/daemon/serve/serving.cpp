#include "daemon/serve/serving.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "daemon/dispatch/dispatch_metrics.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/serve/mcp_servers.hpp"
#include "daemon/serve/plugin_host_binding.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/cache_warming_start.hpp"
#include "daemon/source_control/refresh/refresh.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/startup_turn/startup_turn.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"
#include "rt/select.hpp"
#include "rt/signal.hpp"

namespace ow::daemon::serve {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServingTarget = "ostrawind_daemon";
using E = DaemonStartupError;

// The active selection with its effort and request options, as session.json records it.
core::ResolvedSelectionSnapshotV1 initial_selection_snapshot(const state::AppState& app) {
  core::ResolvedSelectionV1 selection = app.models.active_model.get();
  selection.reasoning_effort = app.models.reasoning_effort.get();
  const core::RequestOptionAssignmentMap assignments =
      app.models.model_request_options.with([](const state::ModelRequestOptionsState& o) { return o.assignments; });
  core::NondefaultExplicitOptions explicit_options;
  const auto config = app.models.config.load();
  if (auto model = config->config.models.find(selection.model); model != config->config.models.end())
    explicit_options = model_options::resolve_model_request_options_from_config(config->config, model->second, assignments)
                           .nondefault_explicit;
  return core::ResolvedSelectionSnapshotV1::from_selection(std::nullopt, selection, assignments, explicit_options, false, 0);
}

// The first candidate whose template resolves becomes the session's facet through a switch.
rt::Task<std::expected<void, std::string>> startup_facet_switch(std::shared_ptr<state::AppState> app,
                                                                std::string requested) {
  namespace fsw = facet_switch;
  const fsw::FacetModelSwapContext context = fsw::FacetModelSwapContext::from_app_state(app);
  const std::shared_ptr<const services::FacetRegistry> registry = app->services.facet_registry.load();
  const auto config = app->models.config.load();
  const auto& session = config->config.active_session;
  const std::optional<std::string> configured = session ? session->default_facet : std::nullopt;
  std::vector<std::string> registered;
  if (configured && registry && services::facet_registered(*registry, *configured)) registered.push_back(*configured);
  const std::vector<StartupFacetCandidate> candidates =
      startup_facet_candidates(requested, app->session.startup_facet_seed.get(), configured, registered);
  std::vector<std::string> names;
  for (const StartupFacetCandidate& c : candidates) names.push_back(c.facet);
  auto chosen = fsw::select_facet_with_template_fallback_attributed(names, registry, context, "startup");
  if (!chosen) co_return std::unexpected(std::move(chosen.error()).to_tool_error().display());
  const StartupFacetCandidate& candidate = candidates[*chosen];
  OW_LOG_INFO(kServingTarget, "startup facet selected", {"facet", candidate.facet},
              {"source", std::string(candidate.source)});
  const std::string from_facet = app->session.active_facet.get();
  fsw::FacetSwitchCall call;
  call.target = candidate.facet;
  call.trigger = fsw::FacetSwitchTrigger::startup;
  call.prompt_id = core::PromptId::new_v7();
  call.context = context;
  auto switched = co_await fsw::perform_facet_switch(app, std::move(call));
  if (!switched) co_return std::unexpected(std::move(switched.error()).to_tool_error().display());
  co_await fsw::publish_facet_changed(app, from_facet, candidate.facet);
  co_return std::expected<void, std::string>();
}

// While the start-up turn runs nothing serves the shutdown routes and the graceful shutdown
// does not run yet: a SIGTERM or Ctrl-C raises the shutdown signal itself, so the turn ends.
rt::Task<void> shutdown_on_signal_during_startup_turn(std::shared_ptr<state::AppState> app,
                                                      rt::watch::Receiver<std::uint64_t> interrupt,
                                                      rt::watch::Receiver<std::uint64_t> terminate) {
  auto ctrl_c = interrupt.on_changed();
  auto sigterm = terminate.on_changed();
  auto won = co_await rt::select_random(ctrl_c, sigterm);
  OW_LOG_INFO(kServingTarget, won.index() == 0 ? "startup turn: ctrl+c received" : "startup turn: sigterm received");
  (void)app->events.shutdown_sender->send(true);
}

}  // namespace

session_metadata::SessionMetadata initial_session_metadata(const StartupContext& ctx) {
  const DaemonArgs& args = ctx.args();
  session_metadata::SessionMetadata m;
  m.session_id = ctx.session_id;
  m.project_path = ctx.early.project_root;
  m.created_at = ctx.early.started_at;
  m.last_activity_at = ctx.early.started_at;
  m.usage_tracking = true;
  m.initial_selection = initial_selection_snapshot(*ctx.app_state);
  m.initial_model_name = m.initial_selection->to_model;
  m.initial_facet = ctx.app_state->session.active_facet.get();
  m.initial_permission_mode = args.startup_permission_mode;
  m.todo_dir = args.todo_dir;
  m.harness_type = args.harness_type;
  m.orchestrators.assign(ctx.options().orchestrators.begin(), ctx.options().orchestrators.end());
  const ExtraDirs persisted =
      persisted_extra_dirs(ctx.session_id_supplied, ExtraDirs{args.skills_dirs, args.facets_dirs, args.subagents_dirs});
  m.extra_skills_dirs = persisted.skills;
  m.extra_facets_dirs = persisted.facets;
  m.extra_subagents_dirs = persisted.subagents;
  if (args.parent_session_id) m.parent_session_id = core::SessionRef{core::SessionRef::Local{*args.parent_session_id}};
  return m;
}

PhaseResult write_launch_metadata(StartupContext& ctx) {
  if (ctx.args().resume) return {};   // the resumed client's context was recorded instead
  const std::filesystem::path& sessions = ctx.options().sessions_dir;
  if (auto written = session_metadata::write_session_metadata(sessions, ctx.session_id, initial_session_metadata(ctx));
      !written)
    return std::unexpected(E{E::InitialSessionMetadataWrite{session_metadata::metadata_path(sessions, ctx.session_id),
                                                           std::move(written.error())}});
  return {};
}

PhaseResult registry_write(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const std::filesystem::path& sessions = ctx.options().sessions_dir;
  if (auto written = registry::write_atomic(sessions, ctx.registry_record_values); !written)
    return std::unexpected(E{E::RegistryWrite{std::move(written.error())}});
  ctx.app_state->lifecycle.registry_record.set(ctx.registry_record_values);
  // A resumed session gives its storage up now; a fresh one keeps it until the teardown.
  if (ctx.args().resume) ctx.session_storage->release_ownership();
  OW_LOG_INFO(kServingTarget, "registry written", {"session_id", ctx.session_id.as_str()}, {"dir", sessions.string()});
  log_phase_elapsed("registry_write", started);
  return {};
}

void spawn_background_tasks(StartupContext& ctx, RouterPhase& router, ServeHandles& handles) {
  std::shared_ptr<state::AppState> app = ctx.app_state;
  const auto& shutdown = app->events.shutdown_sender;

  rt::Instant started = rt::current_clock().now();
  handles.heartbeat = spawn_heartbeat(app);
  dispatch::MetricsTickInputs metrics{shutdown->subscribe(), app->events.dispatch_metrics,
                                      ctx.early.logging->dropped_lines, app->events.subscribers,
                                      ctx.early.logging_canary, ctx.early.liveness_tick};
  rt::spawn(dispatch::run_dispatch_metrics_tick(std::move(metrics)), "dispatch-metrics");
  handles.liveness_watchdog = rt::spawn(liveness_watchdog_task(shutdown->subscribe()), "liveness-watchdog");
  log_phase_elapsed("background_task_spawns", started);

  // The actor reports its own end on a channel of its own; the shutdown future sets the
  // state's drained-events signal.
  started = rt::current_clock().now();
  handles.events_drained = app->events.events_drained->subscribe();
  auto actor_drained = rt::watch::channel(false).first;
  handles.dispatch_actor = rt::spawn(
      dispatch::dispatch_actor(app->session_id(), std::move(*ctx.event_receiver), app->events.event_broadcast,
                               std::move(actor_drained), std::move(router.drain_requests), app->events.seq),
      "dispatch-actor");
  ctx.event_receiver.reset();
  log_phase_elapsed("dispatch_actor_spawn", started);

  started = rt::current_clock().now();
  handles.warm_supervisor = state::start_cache_warming(*app);
  log_phase_elapsed("cache_warming_supervisor_spawn", started);
  std::vector<StartupContextEntry> entries;
  for (const StartupContextFile& f : ctx.startup_context_files) entries.push_back({f.path.string(), f.hash});
  rt::spawn(startup_context_delivery(std::move(entries), app->events.event_sender, app->events.event_broadcast,
                                     shutdown->subscribe()),
            "startup-context-delivery");
}

rt::Task<PhaseResult> startup_turn(StartupContext* ctx_ptr) {
  StartupContext& ctx = *ctx_ptr;
  const rt::Instant started = rt::current_clock().now();
  const DaemonArgs& args = ctx.args();
  // The seeding applied the requested facet already unless the session was resumed or the
  // facet's template was broken.
  if (args.startup_facet && (args.resume || ctx.facet_template_fallback)) {
    if (auto switched = co_await startup_facet_switch(ctx.app_state, *args.startup_facet); !switched) {
      (void)registry::remove(ctx.options().sessions_dir, ctx.session_id);
      co_return std::unexpected(E{E::StartupRequest{std::move(switched.error())}});
    }
  }
  std::optional<std::string> prompt = args.startup_prompt;
  const bool prompt_configured = prompt.has_value();
  if (prompt) {
    routes::TurnBody body = [](std::shared_ptr<turn_runner::TurnRunner> runner) {
      return agent_loop::run_main_session_turn(std::move(runner));
    };
    std::optional<rt::JoinHandle<void>> watcher;
    auto interrupt = rt::listen(rt::Signal::interrupt);
    auto terminate = rt::listen(rt::Signal::terminate);
    if (interrupt && terminate)
      watcher = rt::spawn(shutdown_on_signal_during_startup_turn(ctx.app_state, std::move(*interrupt), std::move(*terminate)),
                          "startup-turn-signals");
    auto turned = co_await startup_turn::run_startup_prompt(ctx.app_state, std::move(*prompt), std::move(body));
    if (watcher) watcher->abort();
    if (!turned) {
      (void)registry::remove(ctx.options().sessions_dir, ctx.session_id);
      co_return std::unexpected(E{E::StartupRequest{std::move(turned.error())}});
    }
  }
  OW_LOG_DEBUG(kServingTarget, "startup phase finished", {"phase", "startup_turn"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)},
               {"startup_prompt_configured", prompt_configured});
  co_return PhaseResult{};
}

PhaseResult run_startup_spawns(StartupContext& ctx) {
  std::shared_ptr<state::AppState> app = ctx.app_state;
  rt::spawn(session_start_hooks_task(app, session_start_snapshot(*app, ctx.shell_behavior.bash_path)),
            "session-start-hooks");
  auto approvals = std::make_shared<ProjectHooksApprovals>();
  if (ctx.hook_snapshots && ctx.hook_snapshots->pending_approval)
    rt::spawn(project_hooks_approval_task(app, std::move(*ctx.hook_snapshots->pending_approval),
                                          ctx.shell_behavior.bash_path, approvals),
              "project-hooks-approval");
  install_reload_discovery(app,
                           ctx.resume_launch_values ? ctx.resume_launch_values->extra_dirs
                                                    : ExtraDirs{ctx.args().skills_dirs, ctx.args().facets_dirs,
                                                                ctx.args().subagents_dirs},
                           ctx.args().global_config, ctx.options().project_config_dir, ctx.shell_behavior.bash_path,
                           approvals);
  rt::spawn(source_control::refresh_source_control(app), "source-control-refresh");
  OW_LOG_DEBUG(kServingTarget, "startup phase finished", {"phase", "source_control_seed_spawn"}, {"detached", true});

  rt::Instant started = rt::current_clock().now();
  const std::size_t mcp_servers = spawn_mcp_startup_connections(app);
  OW_LOG_DEBUG(kServingTarget, "startup phase finished", {"phase", "mcp_connection_tasks"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {"mcp_server_count", mcp_servers});

  started = rt::current_clock().now();
  const int fd = ctx.early.listener->fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const base::FileError error{"fcntl", {}, errno};
    ctx.early.listener.reset();   // closes the descriptor
    return std::unexpected(E{E::ListenerBind{error}});
  }
  if (ctx.session_id_supplied) {
    if (auto ready = startup_status::write_ready(ctx.options().sessions_dir, ctx.session_id, ctx.early.pid,
                                                 ctx.early.listener->port(), ctx.args().credential_file);
        !ready)
      return std::unexpected(E{E::StartupStatusWrite{std::move(ready.error())}});
  }
  log_phase_elapsed("listener_nonblocking_ready", started);

  // The first plugin pass: installed packages are checked and unapproved ones put to the
  // developer, in a task of its own so serving never waits for an answer. Plugins reach the
  // session through the daemon's host operations, bound first.
  bind_daemon_host_ops(ctx.app_state);
  plugin_lifecycle::PluginPassContext plugins{ctx.app_state, ctx.early.project_root,
                                              ctx.app_state->permission_state.global_config_dir};
  rt::spawn(plugin_lifecycle::startup_pass(std::move(plugins), plugin_lifecycle::PassMode::prompt), "plugin-startup-pass");
  OW_LOG_DEBUG(kServingTarget, "startup phase finished", {"phase", "plugin_lifecycle_spawn"}, {"detached", true});
  // Start-up freed far more than it keeps (parsed definition files, schemas, copies of the
  // configuration), and malloc holds freed pages resident in its arenas until it is told: an
  // idle daemon would keep about a megabyte of them for its whole life.
  (void)rt::spawn_blocking([] { ::malloc_trim(0); }, "startup-heap-trim");
  return {};
}

}  // namespace ow::daemon::serve

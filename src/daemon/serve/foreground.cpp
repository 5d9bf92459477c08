#include "daemon/serve/foreground.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/serve/context_router.hpp"
#include "daemon/serve/serving.hpp"
#include "daemon/serve/shutdown.hpp"
#include "daemon/serve/state_assembly.hpp"
#include "httpd/server.hpp"
#include "rt/rt.hpp"

namespace ow::daemon {

namespace {

constexpr std::string_view kForegroundTarget = "ostrawind_daemon";
using Result = std::expected<void, DaemonStartupError>;

// From the history load on, a failure first drains the session's writers.
rt::Task<Result> fail_after_history(serve::StartupContext* ctx, DaemonStartupError error) {
  std::optional<session_resume::ResumeSeedHandle> seed = std::exchange(ctx->resume_seed, std::nullopt);
  const std::filesystem::path sessions = ctx->options().sessions_dir;
  const core::SessionId id = ctx->session_id;
  DaemonStartupError returned = co_await serve::startup_failure_cleanup(std::move(error), sessions, id, std::move(seed));
  co_return std::unexpected(std::move(returned));
}

// Phases 7 to 16; the wiring of phases 17 to 23 follows.
rt::Task<Result> before_history(serve::StartupContext* ctx) {
  using namespace serve;
  for (PhaseResult (*phase)(StartupContext&) :
       {session_storage_gate, process_start_token_phase, provider_model_construction, capability_validation}) {
    if (auto done = phase(*ctx); !done) co_return done;
  }
  if (auto done = co_await source_control_session_title(ctx); !done) co_return done;
  for (PhaseResult (*phase)(StartupContext&) : {hook_loading, permission_config_loading}) {
    if (auto done = phase(*ctx); !done) co_return done;
  }
  if (auto done = co_await crash_reporting_init(ctx); !done) co_return done;
  if (auto done = app_state_construction(*ctx); !done) co_return done;
  co_return Result{};
}

rt::Task<Result> serve_session(serve::StartupContext* ctx) {
  using namespace serve;
  if (auto done = co_await before_history(ctx); !done) co_return done;
  if (auto done = co_await serve::app_state_wiring(ctx); !done) co_return done;

  // Phases 24 and 25.
  if (auto restored = co_await history_restore_handoff(ctx); !restored)
    co_return co_await fail_after_history(ctx, std::move(restored.error()));

  // Phases 26 to 29, then the client context of a resumed session.
  co_await load_startup_agents_context(ctx);
  auto router = co_await seed_and_build_router(ctx);
  if (!router) co_return co_await fail_after_history(ctx, std::move(router.error()));
  if (ctx->args().resume) co_await record_resuming_client_context(ctx);

  // Phases 30 to 38.
  if (auto written = write_launch_metadata(*ctx); !written)
    co_return co_await fail_after_history(ctx, std::move(written.error()));
  if (auto written = registry_write(*ctx); !written)
    co_return co_await fail_after_history(ctx, std::move(written.error()));
  ServeHandles handles;
  spawn_background_tasks(*ctx, *router, handles);
  // SIGTERM and SIGINT are listened for before the start-up turn and the ready status: one
  // sent in between would otherwise end the process unclean. One that comes during the turn
  // ends the turn, and start-up with it.
  DrainStarted drain_started = std::make_shared<rt::OnceCell<rt::Instant>>();
  rt::Task<void> graceful = graceful_shutdown_future(ctx->app_state, drain_started);
  if (auto turned = co_await startup_turn(ctx); !turned)
    co_return co_await fail_after_history(ctx, std::move(turned.error()));
  // From here record.json stays on a failure: the front end reads the failed status first.
  if (auto spawned = run_startup_spawns(*ctx); !spawned)
    co_return co_await fail_after_history(ctx, std::move(spawned.error()));

  // Phase 39 and serving.
  OW_LOG_DEBUG(kForegroundTarget, "daemon startup complete, entering serve loop",
               {"total_startup_ms", elapsed_ms(rt::current_clock().now() - ctx->early.startup_started)});
  const rt::Instant serve_begin = rt::current_clock().now();
  httpd::ServerLimits limits;
  if (const auto& daemon = ctx->config().config.daemon; daemon && daemon->max_http_connections)
    limits.max_connections = static_cast<std::size_t>(*daemon->max_http_connections);
  else
    limits.max_connections = static_cast<std::size_t>(config::kDefaultMaxHttpConnections);
  httpd::Server server(std::move(*ctx->early.listener), std::move(router->router.router),
                       std::move(router->router.layer), limits);
  ctx->early.listener.reset();
  log_phase_elapsed(std::string(kHttpFramework) + "_serve_begin", serve_begin);
  std::expected<void, std::error_code> served = co_await server.serve(std::move(graceful));
  co_return co_await post_serve_teardown(ctx, &handles, drain_started, std::move(served));
}

}  // namespace

rt::Task<Result> run_foreground_inner(RunOptions options) {
  OW_CO_TRY(auto early, run_early_phases(std::move(options)));
  // Dropping the context releases everything, latest first.
  auto ctx = std::make_unique<serve::StartupContext>(std::move(early));
  co_return co_await serve_session(ctx.get());
}

}  // namespace ow::daemon

// The set-up of an exec run's in-process session: configuration and model first, then the
// daemon's start-up phases without a listener or a credential, tracing into the session's
// directory, the registry record, and the drain that refuses every question.
#include <unistd.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "cli/exec/run_detail.hpp"
#include "compaction_core/token_estimate.hpp"
#include "config/effective_config.hpp"
#include "telemetry/provider.hpp"
#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/serve/session_phases.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/serve/state_assembly.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "rt/watch.hpp"

namespace ow::cli::exec::run_detail {

namespace fs = std::filesystem;
namespace ds = daemon::serve;

namespace {

constexpr std::string_view kRunSetupTarget = "ostrawind_cli::exec";

// The model's token encoder, which the first request's shaping needs, built on the blocking
// pool while the set-up goes on (once per process, whoever asks first): opening it checks the
// linked table whole. libcurl is not opened early the same way: its two dozen libraries,
// mapped and relocated beside the set-up, slowed the set-up by as much as they saved the request.
void warm_token_encoder(const config::EffectiveConfig& config, const std::string& model) {
  config::ModelVariant variant = config::ModelVariant::other;
  if (auto found = config.config.models.find(model); found != config.config.models.end()) variant = found->second.variant;
  (void)rt::spawn_blocking(
      [variant] { (void)compaction_core::process_encoder(compaction_core::encoding_of(variant).encoding); },
      "exec-warm-token-encoder");
}

}  // namespace

rt::Task<Void> set_up(RunContext* rc) {
  const ExecInvocation& inv = rc->inv;
  // 1. The project directory.
  std::error_code ec;
  const fs::path project = fs::canonical(inv.working_dir, ec);
  if (ec) co_return std::unexpected(io_error(ec.message()));
  // Its repository status needs nothing else, so the git commands run beside the whole set-up
  // instead of before the first request.
  rc->repository_status.emplace(start_repository_status(project));
  // 2. The configuration, off the runtime's workers.
  std::optional<config::EffectiveConfig> config;
  auto load = rt::spawn_blocking([rc, &config] { return load_config(*rc, config); }, "exec-config-load");
  auto loaded = co_await load.join();
  if (!loaded)
    co_return std::unexpected(ExecError(ExecError::Kind::ConfigLoad,
                                        "config loading panicked in blocking task: " + loaded.error().message));
  if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
  // 3. The model.
  OW_CO_TRY(auto selected_model, check_model_selection(*config, inv.model));
  warm_token_encoder(*config, selected_model);

  daemon::EarlyStartup early;
  early.options.config = std::move(*config);
  early.options.sessions_dir = inv.sessions_dir;
  early.options.log_dir = inv.log_dir;
  early.options.project_config_dir = inv.project_config_dir;
  daemon::DaemonArgs& args = early.options.args;
  args.harness_type = "exec";
  args.project_path = project;
  args.sessions_dir = inv.sessions_dir;
  args.startup_model = inv.model;
  args.global_config = inv.global_config_dir;
  args.project_config = inv.project_config_dir;
  args.todo_dir = inv.todo_dir;
  args.skills_dirs = inv.skills_dirs;
  args.facets_dirs = inv.facets_dirs;
  args.subagents_dirs = inv.subagents_dirs;
  args.isolated = inv.isolated;
  early.shutdown_sender = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel<bool>(false).first);
  early.startup_started = rt::current_clock().now();
  early.project_root = project;
  early.started_at = base::now_utc();
  early.pid = static_cast<std::uint32_t>(::getpid());
  // Nothing listens, so nothing checks a bearer token; none is written either.
  early.bearer_token = std::make_shared<const std::vector<std::uint8_t>>();
  rc->ctx = std::make_unique<ds::StartupContext>(std::move(early));
  ds::StartupContext& ctx = *rc->ctx;

  // 4 and 5. Providers and the admitted selection.
  if (auto done = ds::provider_model_construction(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  if (auto done = ds::capability_validation(ctx); !done)
    co_return std::unexpected(ExecError::message(phase_text(done.error())));
  // The hook files are read before the session exists: a broken one ends the run with nothing
  // written. The run task installs them.
  OW_CO_TRY(std::ignore, read_hooks(*rc, project));
  // 6 and 7. The session identifier and its storage.
  if (auto done = ds::session_storage_gate(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  rc->session_id = ctx.session_id.as_str();
  const fs::path session_dir = daemon::history::session_dir(inv.sessions_dir, ctx.session_id);
  // 8 and 9. Tracing into the session directory.
  OW_CO_TRY(auto trace, init_exec_tracing(session_dir, inv.print_session_logs, rc->err));
  rc->trace.emplace(std::move(trace));
  // Catalog failures met while the configuration loaded, before this log existed.
  for (const auto& w : daemon::dynamic_catalog_orchestration::take_deferred_catalog_warnings())
    OW_LOG_WARN("ostrawind_daemon", "dynamic catalog resolution failed before daemon logging started",
                {"provider", w.provider}, {"code", w.code}, {"error", w.message});
  if (const auto& telemetry_block = ctx.config().telemetry) {
    std::shared_ptr<telemetry::TracerProvider> provider =
        telemetry::init_telemetry(*telemetry_block, telemetry::ExecutionMode::exec, OW_VERSION);
    telemetry::set_process_provider(provider);
    rc->telemetry = std::make_shared<telemetry::Guard>(std::move(provider));
  }
  OW_LOG_INFO(kRunSetupTarget, "exec session created", {"session_id", rc->session_id}, {"project", project.string()});
  (void)ds::process_start_token_phase(ctx);
  // 11. The registry record: non-interactive, no port, no credential.
  ctx.session_title = core::default_session_title();
  core::SessionRecord& record = ctx.registry_record_values;
  record.session_id = ctx.session_id;
  record.pid = ctx.early.pid;
  record.process_start_token = ctx.process_start_token;
  record.port = 0;
  record.project_path = project;
  record.started_at = ctx.early.started_at;
  record.model = selected_model;
  record.non_interactive = true;
  record.fenrock_managed = false;
  record.session_title = ctx.session_title;
  record.credential_file_path = std::nullopt;
  if (auto written = daemon::registry::write_atomic(inv.sessions_dir, record); !written)
    co_return std::unexpected(ExecError(ExecError::Kind::RegistryWrite, written.error().display()));
  // 12.
  if (inv.print_session_logs && !rc->err->write("session_id=" + rc->session_id + "\n"))
    co_return std::unexpected(io_error("failed to write stderr"));
  // The permission files, the seed, the store and the default matcher, so that every tool
  // call is judged by the session's rules rather than asked about.
  ctx.hook_snapshots = daemon::StartupHooks{daemon::hooks::HookDispatcher::empty(), daemon::hooks::EventRegistry::builtin()};
  if (auto done = ds::permission_config_loading(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  // 10 and 13. The application state with the scratch directory.
  if (auto done = ds::app_state_construction(ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  AppPtr app = ctx.app_state;
  // Ctrl-C and the wall budget cancel through the session's own turn-cancel counter.
  rc->cancel_generation = app->session.turn_cancel;
  app->lifecycle.registry_record.set(record);
  if (auto done = co_await ds::app_state_wiring(&ctx); !done) co_return std::unexpected(wiring_error(done.error()));
  // Todo records: --todo-dir, else the session's own directory.
  app->services.todo_storage = std::make_shared<daemon::services::TodoStorage>(inv.todo_dir ? *inv.todo_dir : session_dir / "todos");
  // 15. The client context.
  app->session.client_context.with([](daemon::state::ClientContextState& c) {
    c.harness_type = "exec";
    c.set_orchestrators({});
  });
  // 16. The drain, before the first event can be produced.
  rc->drain.emplace(spawn_exec_event_drain(std::move(*ctx.event_receiver), rc->err, inv.print_session_logs,
                                           deny_every_interrogative(app, rc->err)));
  ctx.event_receiver.reset();
  // The fresh session's history and the tool registry built from it.
  if (auto restored = co_await ds::history_restore_handoff(rc->ctx.get()); !restored)
    co_return std::unexpected(wiring_error(restored.error()));
  co_return Void{};
}

}  // namespace ow::cli::exec::run_detail

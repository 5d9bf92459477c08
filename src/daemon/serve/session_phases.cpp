#include "daemon/serve/session_phases.hpp"

#include <cstdlib>
#include <cstring>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "capability_catalog/inventory.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "config/permission_matcher.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/session_env_cleanup/session_env_cleanup.hpp"
#include "daemon/source_control/source_control.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "proc/start_token.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::daemon::serve {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionPhasesTarget = "ostrawind_daemon";
using E = DaemonStartupError;

std::unexpected<E> resolution(std::string message) { return std::unexpected(E{E::ConfigResolution{std::move(message)}}); }

bool has_log(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(history::log_path(dir), ec);
}

PhaseResult prepare_fresh_session(StartupContext& ctx) {
  const session_store::SessionStorage& storage = *ctx.session_storage;
  const core::SessionId& id = ctx.session_id;
  const std::string& sid = id.as_str();
  bool create = false;
  switch (storage.locate(id)) {
    case session_history::SessionLocation::V1:
      break;   // the front end created it before it spawned the daemon
    case session_history::SessionLocation::Missing:
      create = true;
      break;
    case session_history::SessionLocation::Legacy:
      if (has_log(storage.roots().legacy_session(id)))
        return resolution("fresh session " + sid + " unexpectedly has pre-existing legacy/conflicting storage");
      create = true;
      break;
    case session_history::SessionLocation::Conflict:
      if (has_log(storage.roots().legacy_session(id)))
        return resolution("fresh session " + sid + " unexpectedly has pre-existing legacy/conflicting storage");
      break;
  }
  if (!create) return {};
  if (auto created = storage.create_new_session(id, base::now_utc()); !created)
    return resolution("cannot create v1 session storage for " + sid + ": " + created.error().display());
  return {};
}

PhaseResult prepare_resumed_session(StartupContext& ctx) {
  using S = session_store::SessionStorageError;
  const session_store::SessionStorage& storage = *ctx.session_storage;
  const core::SessionId& id = ctx.session_id;
  const std::string& sid = id.as_str();
  auto prepared = storage.prepare_for_runtime(id, ctx.credential_inventory, base::now_utc());
  if (!prepared) {
    if (const auto* live = prepared.error().as<S::LiveOwner>())
      return resolution("cannot resume session " + sid + ": " + storage.session_live_detail(id, live->pid));
    if (prepared.error().as<S::ConflictingTrees>())
      return resolution("cannot resume session " + sid + ": " + storage.conflicting_trees_detail(id));
    return resolution("cannot resume session " + sid + ": " + prepared.error().display());
  }
  const std::string root = storage.roots().v1_session(id).string();
  if (std::holds_alternative<session_store::MigrationOutcome::AlreadyV1>(prepared->v)) {
    OW_LOG_DEBUG(kSessionPhasesTarget, "resume: session already in v1 namespace", {"session", sid}, {"root", root});
  } else {
    OW_LOG_INFO(kSessionPhasesTarget, "resume: legacy session hard-migrated into the v1 namespace (original bytes retained until reap)",
                {"session", sid}, {"root", root}, {"backup", storage.roots().backup_dir(id).string()});
  }
  return {};
}

// The identity checks of a resumed session and the launch values it adopts.
PhaseResult validate_resume_identity(StartupContext& ctx) {
  const core::SessionId& id = ctx.session_id;
  const std::string& sid = id.as_str();
  const fs::path& sessions = ctx.options().sessions_dir;
  const fs::path log = history::log_path(history::session_dir(sessions, id));
  std::error_code ec;
  if (!fs::exists(log, ec)) return resolution("cannot resume session " + sid + ": no history found at " + log.string());
  const fs::path metadata = session_metadata::metadata_path(sessions, id);
  if (!fs::exists(metadata, ec))
    return resolution("cannot resume session " + sid + ": session metadata not found at " + metadata.string());
  auto read = session_metadata::read_session_metadata(sessions, id);
  if (!read) return resolution("cannot resume session " + sid + ": " + read.error().display());
  if (read->session_id.as_str() != sid)
    return resolution("session.json session_id mismatch: expected " + sid + ", got " + read->session_id.as_str());
  if (!fs::is_directory(read->project_path, ec))
    return resolution("cannot resume session " + sid + ": project path " + read->project_path.string() +
                      " no longer exists");
  ResumeLaunchValues values;
  values.extra_dirs = ExtraDirs{read->extra_skills_dirs, read->extra_facets_dirs, read->extra_subagents_dirs};
  values.metadata = std::move(*read);
  ctx.resume_launch_values = std::move(values);
  return {};
}

}  // namespace

bool crash_reporting_enabled(bool configured, const char* disable_variable) {
  if (!configured) return false;
  return disable_variable == nullptr || std::strcmp(disable_variable, "1") != 0;
}

PhaseResult session_storage_gate(StartupContext& ctx) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant identity_started = clock.now();
  const fs::path& sessions = ctx.options().sessions_dir;
  // Step 3: the identifier.
  if (ctx.args().session_id) {
    ctx.session_id = *ctx.args().session_id;
    ctx.session_id_supplied = true;
  } else {
    auto minted = id_gen::generate_session_id_exclusive(sessions);
    if (!minted) return resolution("session ID allocation failed: " + minted.error().display());
    ctx.session_id = std::move(*minted);
  }
  // Step 4: ownership, held by this one handle from here on.
  const rt::Instant gate_started = clock.now();
  ctx.session_storage.emplace(sessions);
  if (auto owned = ctx.session_storage->acquire_ownership(ctx.session_id); !owned)
    return resolution("cannot acquire session storage ownership for " + ctx.session_id.as_str() + ": " +
                      owned.error().display());
  // Step 6, then step 5 with its inventory: persisted shell environments leave this session and
  // every session no other daemon owns, before anything reads them; it cannot fail the start-up.
  ctx.credential_inventory = capability_catalog::collect_credential_inventory(ctx.config().config);
  (void)session_env_cleanup::cleanup_existing_session_env_artifacts(
      sessions, ctx.session_storage->roots(), ctx.session_id,
      std::make_shared<const core::CredentialInventory>(ctx.credential_inventory));
  // Step 7.
  if (auto prepared = ctx.args().resume ? prepare_resumed_session(ctx) : prepare_fresh_session(ctx); !prepared)
    return prepared;
  log_phase_elapsed("session_storage_gate", gate_started);
  ctx.session_log_path = history::log_path(history::session_dir(sessions, ctx.session_id));

  // Phase 8, timed from the start of phase 7.
  if (ctx.args().resume) {
    if (auto validated = validate_resume_identity(ctx); !validated) return validated;
  }
  OW_LOG_DEBUG(kSessionPhasesTarget, "startup phase finished", {"phase", "session_identity_resume_validation"},
               {"elapsed_ms", elapsed_ms(clock.now() - identity_started)}, {"is_resume", ctx.args().resume});
  return {};
}

PhaseResult process_start_token_phase(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  auto token = proc::process_start_token(static_cast<pid_t>(ctx.early.pid));
  if (token) {
    ctx.process_start_token = *token;
  } else if (token.error().kind != proc::LivenessError::Kind::not_found) {
    OW_LOG_WARN(kSessionPhasesTarget, "could not read process start token; registry entry will use pid-existence fallback",
                {"err", token.error().display()});
  }
  OW_LOG_DEBUG(kSessionPhasesTarget, "startup phase finished", {"phase", "process_start_token"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)},
               {"token_read", ctx.process_start_token.has_value()});
  return {};
}

PhaseResult provider_model_construction(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const config::EffectiveConfig& config = ctx.config();
  auto catalog = std::make_shared<const model_routing::ModelRoutingCatalog>(
      model_routing::ModelRoutingCatalog::from_config(config, 0));
  auto factory = provider_setup::build_default_provider_factory(config);
  if (!factory) return resolution(factory.error());
  auto built = provider_setup::build_providers_and_model_with_routes(config, *catalog, **factory);
  if (!built) return resolution(built.error());
  ProviderSetup setup{std::move(built->providers), std::move(built->selection), std::move(catalog),
                      config.config.models.size()};
  const std::size_t provider_count = setup.providers.size();
  ctx.provider_setup = std::move(setup);
  OW_LOG_DEBUG(kSessionPhasesTarget, "startup phase finished", {"phase", "provider_model_construction"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {"provider_count", provider_count},
               {"model_count", ctx.provider_setup->model_count});
  return {};
}

PhaseResult capability_validation(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const config::Config& config = ctx.config().config;
  (void)provider_setup::validate_all_models_and_compute_downgrade(ctx.config());
  config::ModelConfig& model = ctx.provider_setup->selection.model.model;
  ctx.capability_downgrade = provider_setup::apply_capability_downgrade(model, config);
  if (auto admitted = model_options::admit_model_selection(model, config.providers); !admitted)
    return resolution(admitted.error().display());
  log_phase_elapsed("capability_validation", started);
  if (config.notifications && config.notifications->trigger_turn)
    OW_LOG_WARN(kSessionPhasesTarget,
                "notifications.trigger_turn=true is accepted but deferred to Layer 5+; no automatic turn triggering "
                "will occur");
  return {};
}

rt::Task<PhaseResult> source_control_session_title(StartupContext* ctx_ptr) {
  StartupContext& ctx = *ctx_ptr;
  const rt::Instant started = rt::current_clock().now();
  rt::JoinHandle<std::string> title = rt::spawn_blocking(
      [project = ctx.early.project_root] { return source_control::default_session_title(project); }, "session-title");
  auto resolved = co_await title.join();
  ctx.session_title = resolved ? std::move(*resolved) : core::default_session_title();
  log_phase_elapsed("source_control_session_title", started);
  core::SessionRecord& r = ctx.registry_record_values;
  r.session_id = ctx.session_id;
  r.pid = ctx.early.pid;
  r.process_start_token = ctx.process_start_token;
  r.port = ctx.early.listener->port();
  r.project_path = ctx.early.project_root;
  if (ctx.args().parent_session_id) r.parent_session_id = core::SessionRef{core::SessionRef::Local{*ctx.args().parent_session_id}};
  r.started_at = ctx.early.started_at;
  r.model = ctx.provider_setup->selection.model.name;
  r.non_interactive = false;
  r.fenrock_managed = ctx.args().fenrock_services_bootstrap_file.has_value();
  r.session_title = ctx.session_title;
  r.credential_file_path = ctx.args().credential_file;
  co_return PhaseResult{};
}

PhaseResult hook_loading(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const auto global = resolve_effective_global_config_dir(ctx.args().global_config);
  auto hooks = OW_TRY(load_startup_hooks(ctx.early.project_root, global, ctx.options().project_config_dir));
  ctx.hook_snapshots = std::move(hooks);
  log_phase_elapsed("hook_loading", started);
  return {};
}

PhaseResult permission_config_loading(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const config::Config& config = ctx.config().config;
  const std::optional<fs::path> project = ctx.options().project_config_dir;
  auto loaded = ctx.args().isolated ? config::load_permissions_from_explicit_files(ctx.args().global_config, project)
                                    : config::load_permissions_from_files(ctx.args().global_config, project);
  if (!loaded) return std::unexpected(E{E::Config{std::move(loaded.error())}});
  if (!loaded->rules.is_empty()) ctx.permission_file_config = loaded->rules;
  const fs::path session_dir = history::session_dir(ctx.options().sessions_dir, ctx.session_id);
  std::optional<fs::path> scratch;
  if (!config.daemon || config.daemon->scratch_space) scratch = session_dir / "scratch";
  auto seed = permissions::session_seed_permission_config_with_scratch(ctx.early.project_root, session_dir, scratch);
  auto snapshot = permissions::PermissionStoreSnapshot::new_with_session_plan_seed(ctx.permission_file_config,
                                                                                   std::move(seed), std::nullopt);
  if (!snapshot) return resolution(snapshot.error().display());
  auto published = snapshot->published_state();
  if (!published) return resolution(published.error().display());
  if (published->policy) {
    for (const std::string& warning : published->policy->warnings)
      OW_LOG_WARN(kSessionPhasesTarget, "permission rule skipped during startup compilation", {"warning", warning});
  }
  ctx.permission_snapshot = std::move(*snapshot);
  ctx.permission_published = std::move(*published);
  ctx.default_permission_matcher = config::resolve_default_permission_matcher(config);
  if (auto valid = tool_registry::validate_config_for_project(config, ctx.early.project_root); !valid)
    return resolution(valid.error().display());
  auto behavior = tool_registry::from_config_with_bash_path(config, resolved_process_bash_path());
  if (!behavior) return resolution(behavior.error().display());
  ctx.shell_behavior = std::move(*behavior);
  log_phase_elapsed("permission_config_loading", started);
  return {};
}

namespace {

// Named outside the coroutine: a job or handle that is a temporary of a co_await expression is
// freed twice under gcc 12.
rt::JoinHandle<std::expected<telemetry_state::TelemetryState, telemetry_state::TelemetryStateError>>
start_telemetry_state_resolution() {
  return rt::spawn_blocking([] { return telemetry_state::ensure_or_resolve(); }, "telemetry-state");
}

}  // namespace

rt::Task<PhaseResult> crash_reporting_init(StartupContext* ctx) {
  const rt::Instant started = rt::current_clock().now();
  ctx->crash_enabled = crash_reporting_enabled(ctx->config().config.automatic_crash_reporting,
                                               std::getenv("OSTRAWIND_DISABLE_CRASH_REPORTING"));
  if (ctx->crash_enabled) {
    // The state file's lock may be held by another process for up to 10 s: off the workers.
    auto handle = start_telemetry_state_resolution();
    auto state = co_await handle.join();
    std::optional<std::string> installation_id;
    if (state && *state) {
      installation_id = (*state)->installation_id;
    } else {
      OW_LOG_WARN(kSessionPhasesTarget,
                  "crash reporting enabled but telemetry state unusable; crash reporting will not capture events",
                  {"error", state ? state->error().display() : state.error().message});
    }
    if (auto guard = crash_reporting::init_crash_reporting(crash_reporting::kComponentDaemon, true, installation_id))
      ctx->crash_reporting = std::make_shared<crash_reporting::CrashReportingGuard>(std::move(*guard));
  }
  OW_LOG_DEBUG(kSessionPhasesTarget, "startup phase finished", {"phase", "crash_reporting_init"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {"crash_enabled", ctx->crash_enabled});
  co_return PhaseResult{};
}

const config::EffectiveConfig& StartupContext::config() const {
  static const config::EffectiveConfig empty;
  return early.options.config ? *early.options.config : empty;
}

}  // namespace ow::daemon::serve

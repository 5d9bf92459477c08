// The doctor's check run. It fills a start-up context the way exec's set-up does, over a
// temporary sessions directory, and walks the daemon's start-up steps one check at a time.
// Where a phase bundles several of the checklist's steps (permissions with the shell behaviour,
// the wiring with the registries), the run calls what the phase calls, so that one broken step
// is reported and the next still runs.
#include "cli/doctor_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_ops.hpp"
#include "base/timestamp.hpp"
#include "cli/exec/run.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/permission_files.hpp"
#include "config/permission_matcher.hpp"
#include "config/vision_split.hpp"
#include "core/ids/directories.hpp"
#include "core/options/text_quote.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/serve/registry_loading.hpp"
#include "daemon/serve/session_phases.hpp"
#include "daemon/serve/startup_context.hpp"
#include "daemon/serve/state_assembly.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "daemon/templating/project_vars.hpp"
#include "daemon/tool_registry/registry_services.hpp"
#include "providers/factory.hpp"
#include "telemetry_state/telemetry_state.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace ow::cli {
namespace fs = std::filesystem;
namespace ds = daemon::serve;

namespace {

using E = daemon::DaemonStartupError;

// A resolution failure carries its message without the phase's prefix.
std::string phase_text(const E& e) {
  if (const auto* r = e.as<E::ConfigResolution>()) return r->message;
  return e.display();
}

bool follow_symlinks(const config::Config& config) { return !config.daemon || config.daemon->follow_symlinks_for_configs; }

std::expected<config::EffectiveConfig, config::Error> static_load(const DoctorInputs* in) {
  return in->explicit_config ? config::load_effective_from_explicit_files(std::nullopt, in->project_config_dir)
                             : config::load_effective_from_files(in->global_config_dir, in->project_config_dir);
}

// The configuration as the files give it, loaded again with the dynamic providers' catalogs
// when there are any (the static load keeps the place of a value in its errors).
rt::Task<DynamicLoadOutcome> load_outcome(DoctorInputs in,
                                          std::expected<config::EffectiveConfig, config::Error> loaded) {
  namespace dco = daemon::dynamic_catalog_orchestration;
  DynamicLoadOutcome out{std::move(loaded)};
  if (!out.loaded || !dco::effective_has_dynamic_providers(*out.loaded)) co_return out;
  const providers::DefaultProviderFactory factory;
  const std::optional<fs::path> global = in.explicit_config ? std::nullopt : in.global_config_dir;
  rt::Task<dco::DynamicAwareLoad> loading = dco::load_effective_dynamic_aware_async_with_outcomes(
      global, in.project_config_dir, factory, !in.explicit_config);
  dco::DynamicAwareLoad load = co_await std::move(loading);
  out.loaded = std::move(load.result);
  out.static_fallback = std::move(load.static_fallback);
  if (!out.loaded)
    if (const auto* invalid = out.loaded.error().get_if<config::error::EffectiveConfigInvalid>())
      out.error_unrecoverable = invalid->authored_model_group_invalid;
  for (const dco::ProviderDiscoveryOutcome& outcome : load.outcomes) out.dynamic_providers.insert(outcome.provider);
  out.served_from_stale_cache = load.any_stale_catalog;
  out.discovery_warning_lines = dco::discovery_warning_lines(load.outcomes);
  co_return out;
}

// The temporary sessions directory, removed with everything in it when the run ends. It sits
// inside a directory of its own: the session storage keeps sibling roots beside it.
class TempSessions {
 public:
  static std::expected<TempSessions, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(base::FileError{"", {}, ec.value()}.os_message());
    std::string pattern = (base / "ostrawind-doctor-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(base::FileError{"", {}, errno}.os_message());
    return TempSessions(fs::path(pattern));
  }
  fs::path sessions_dir() const { return dir_ / "sessions"; }
  TempSessions(TempSessions&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  TempSessions& operator=(TempSessions&&) = delete;
  ~TempSessions() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  explicit TempSessions(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// Everything the run builds; released latest first when the run ends, the directory last.
struct DoctorRun {
  std::optional<TempSessions> sessions;
  std::unique_ptr<ds::StartupContext> ctx;
  ~DoctorRun() {
    if (ctx) {
      // Tasks the state started watch the shutdown signal; none outlives the run's directory.
      (void)ctx->early.shutdown_sender->send(true);
      ctx.reset();
    }
  }
};

std::unique_ptr<ds::StartupContext> doctor_context(const DoctorInputs& in, const fs::path& project,
                                                   config::EffectiveConfig config) {
  daemon::EarlyStartup early;
  early.options.config = std::move(config);
  early.options.project_config_dir = in.project_config_dir;
  daemon::DaemonArgs& args = early.options.args;
  args.harness_type = "doctor";
  args.project_path = project;
  args.global_config = in.global_config_dir;
  args.project_config = in.project_config_dir;
  args.isolated = in.explicit_config;
  early.shutdown_sender = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel<bool>(false).first);
  early.startup_started = rt::current_clock().now();
  early.project_root = project;
  early.started_at = base::now_utc();
  early.pid = static_cast<std::uint32_t>(::getpid());
  early.bearer_token = std::make_shared<const std::vector<std::uint8_t>>();
  return std::make_unique<ds::StartupContext>(std::move(early));
}

Check model_capabilities(ds::StartupContext& ctx, bool& admitted) {
  constexpr std::string_view kName = "model capabilities";
  const config::Config& config = ctx.config().config;
  const std::size_t w = daemon::provider_setup::validate_all_models_and_compute_downgrade(ctx.config()).warnings.size();
  config::ModelConfig& model = ctx.provider_setup->selection.model.model;
  const bool d = daemon::provider_setup::apply_capability_downgrade(model, config);
  ctx.capability_downgrade = d;
  admitted = false;
  if (auto admission = daemon::model_options::admit_model_selection(model, config.providers); !admission)
    return Check::fail(kName, admission.error().display());
  admitted = true;
  if (w == 0 && !d) return Check::pass(kName, "all models validated, no downgrade needed");
  if (w == 0) return Check::warn(kName, "active model downgraded to eager tool loading (NativeDeferred unsupported)");
  if (!d) return Check::warn(kName, std::to_string(w) + " model capability warning(s)");
  return Check::warn(kName, std::to_string(w) + " model capability warning(s); active model downgraded to eager tool loading");
}

Check vision_split(const config::EffectiveConfig& config) {
  const auto splits = config::config_vision_tool_result_splits(config);
  if (splits.empty()) return Check::pass("vision tool-result split", "no vision model depends on a text-only tool-result provider");
  std::string detail;
  for (const auto& split : splits) detail += (detail.empty() ? "" : "; ") + config::split_warning_line(split);
  return Check::warn("vision tool-result split", std::move(detail));
}

// The permission files, the session's seed, the store and the default matcher, installed in the state.
Check permissions(ds::StartupContext& ctx, const DoctorInputs& in) {
  constexpr std::string_view kName = "permissions + matcher";
  const config::Config& config = ctx.config().config;
  const std::optional<fs::path> project = in.project_config_dir;
  auto loaded = in.explicit_config ? config::load_permissions_from_explicit_files(std::nullopt, project)
                                   : config::load_permissions_from_files(in.global_config_dir, project);
  if (!loaded) return Check::fail(kName, "permission files load failed: " + loaded.error().display());
  if (!loaded->rules.is_empty()) ctx.permission_file_config = loaded->rules;
  const fs::path session_dir = daemon::history::session_dir(ctx.options().sessions_dir, ctx.session_id);
  std::optional<fs::path> scratch;
  if (!config.daemon || config.daemon->scratch_space) scratch = session_dir / "scratch";
  auto seed = daemon::permissions::session_seed_permission_config_with_scratch(ctx.early.project_root, session_dir, scratch);
  auto snapshot = daemon::permissions::PermissionStoreSnapshot::new_with_session_plan_seed(ctx.permission_file_config,
                                                                                           std::move(seed), std::nullopt);
  if (!snapshot) return Check::fail(kName, "permission store build failed: " + snapshot.error().display());
  auto published = snapshot->published_state();
  if (!published) return Check::fail(kName, "permission store build failed: " + published.error().display());
  daemon::state::AppState& app = *ctx.app_state;
  app.publish_permission_state(*published);
  app.permission_state.permission_monitor->store(config::resolve_default_permission_matcher(config));
  app.permission_state.permission_store->set(*snapshot);
  return Check::pass(kName, "permission files loaded, matcher resolved");
}

Check shell_behavior(const ds::StartupContext& ctx) {
  const config::Config& config = ctx.config().config;
  if (auto valid = daemon::tool_registry::validate_config_for_project(config, ctx.early.project_root); !valid)
    return Check::fail("shell behavior", valid.error().display());
  // Start-up refuses a shell behaviour it cannot build as well.
  if (auto built = daemon::tool_registry::from_config_with_bash_path(config, daemon::resolved_process_bash_path()); !built)
    return Check::fail("shell behavior", built.error().display());
  return Check::pass("shell behavior", "shell behavior config valid");
}

Check project_vars(ds::StartupContext& ctx) {
  const bool follow = follow_symlinks(ctx.config().config);
  std::vector<daemon::services::SymlinkSkipNotice> skipped;
  const daemon::services::FilesystemSymlinkPolicy policy;
  const daemon::templating::ProjectVars vars =
      daemon::templating::load_project_vars(ctx.early.project_root, follow, skipped, policy);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t count = 0;
  if (vars && vars->is_object()) {
    count = vars->members().size();
    for (const config::DocumentMember& m : vars->members())
      if (m.value.is_string()) pairs.emplace_back(m.key, m.value.as_string());
  }
  ctx.app_state->session.project_vars.store(std::move(pairs));
  return Check::pass("project vars", std::to_string(count) + " variable(s)");
}

// As exec reads them: an unapproved project layer fails closed, since nobody can be asked.
Check hooks(ds::StartupContext& ctx, const DoctorInputs& in) {
  std::optional<fs::path> global = in.global_config_dir;
  if (!global && !in.explicit_config) {
    if (auto root = core::config_root()) global = *root;
  }
  auto loaded = daemon::load_headless_hooks(global, ctx.early.project_root, in.project_config_dir / "hooks.json",
                                            daemon::resolve_effective_global_config_dir(global));
  if (!loaded) return Check::fail("hooks", "hook load failed: " + loaded.error());
  daemon::state::AppState& app = *ctx.app_state;
  const std::size_t events = loaded->registry.iter().size();
  app.services.hook_dispatcher.set(daemon::state::with_plugin_hooks(app, loaded->dispatcher));
  app.services.hook_event_registry.store(std::move(loaded->registry));
  return Check::pass("hooks", std::to_string(events) + " hook event types registered");
}

// Blocking loads, started from plain functions so that no lambda with owning captures is made
// inside the coroutine.
struct RegistryJob {
  fs::path project;
  std::optional<fs::path> global;
  const config::EffectiveConfig* config = nullptr;
  std::shared_ptr<const daemon::services::SkillRegistry> skills;
};

rt::JoinHandle<std::expected<ds::SkillRegistryLoaded, E>> start_skill_load(const RegistryJob* job) {
  return rt::spawn_blocking([job] { return ds::load_skill_registry(job->project, job->global, *job->config, {}); },
                            "doctor-skill-registry");
}
rt::JoinHandle<std::expected<daemon::facet_registry::FacetRegistryLoad, E>> start_facet_load(const RegistryJob* job) {
  return rt::spawn_blocking(
      [job] { return ds::load_facet_registry(job->project, job->global, *job->config, {}, *job->skills); },
      "doctor-facet-registry");
}
rt::JoinHandle<std::expected<daemon::subagent_registry::SubagentRegistry, E>> start_subagent_load(const RegistryJob* job) {
  return rt::spawn_blocking(
      [job] { return ds::load_subagent_registry(job->project, job->global, *job->config, {}, *job->skills); },
      "doctor-subagent-registry");
}
rt::JoinHandle<std::expected<config::EffectiveConfig, config::Error>> start_config_load(const DoctorInputs* in) {
  return rt::spawn_blocking([in] { return static_load(in); }, "doctor-config-load");
}

Check skills_check(const ds::SkillRegistryLoaded& loaded) {
  const std::string count = std::to_string(loaded.registry.size()) + " skill(s) discovered";
  if (loaded.invalid.empty()) return Check::pass("skills", count);
  std::string files;
  for (const auto& notice : loaded.invalid) {
    if (!files.empty()) files += "; ";
    files += notice.path + ": " + notice.description;
  }
  return Check::fail("skills", count + ", but skipped invalid files: " + files);
}

}  // namespace

namespace {

// The crash-reporting service as the readiness check probes it: the built-in endpoints parsed,
// and the installation's telemetry state created when missing and then validated.
class ServiceCrashReadiness final : public CrashReadiness {
 public:
  std::optional<std::string> tui_dsn_error() const override { return dsn_error(crash_reporting::tui_dsn()); }
  std::optional<std::string> daemon_dsn_error() const override { return dsn_error(crash_reporting::daemon_dsn()); }
  std::optional<StateProblem> ensure_and_validate_state() override {
    auto state = telemetry_state::ensure_or_resolve();
    if (!state) return StateProblem{true, state.error().display()};
    if (auto valid = telemetry_state::validate(*state); !valid) return StateProblem{false, valid.error().display()};
    return std::nullopt;
  }

 private:
  static std::optional<std::string> dsn_error(const std::string& dsn) {
    auto parsed = crash_reporting::parse_dsn(dsn);
    if (!parsed) return parsed.error().display();
    return std::nullopt;
  }
};

}  // namespace

DoctorEnvironment production_doctor_environment() {
  return DoctorEnvironment{std::make_shared<ServiceCrashReadiness>()};
}

rt::Task<std::vector<Check>> run_doctor_checks(DoctorInputs inputs, DoctorEnvironment environment) {
  std::vector<Check> checks;
  const DoctorInputs& in = inputs;
  // 1. The project path.
  fs::path project = in.cwd;
  if (auto canonical = daemon::path_helpers::canonicalize_project_path(in.cwd)) project = std::move(*canonical);
  // 2.
  if (rt::check_multi_thread_runtime()) {
    checks.push_back(Check::pass("multi-thread runtime", "current runtime is multi-threaded"));
  } else {
    checks.push_back(Check::fail("multi-thread runtime", E{E::RuntimeNotMultiThread{}}.display()));
  }
  // 3. The configuration, off the workers.
  auto load = start_config_load(&in);
  auto joined = co_await load.join();
  if (!joined) {
    checks.push_back(Check::fail("config", "config loading panicked in blocking task: " + joined.error().message));
    co_return checks;
  }
  rt::Task<DynamicLoadOutcome> resolving = load_outcome(in, std::move(*joined));
  DynamicLoadOutcome outcome = co_await std::move(resolving);
  auto effective = doctor_effective_from_dynamic_outcome(std::move(outcome));
  if (!effective) {
    checks.push_back(Check::fail("config", effective.error().display()));
    co_return checks;
  }
  const config::Config& authored = effective->config.config;
  checks.push_back(Check::pass("config", std::to_string(authored.models.size()) + " models, " +
                                             std::to_string(authored.providers.size()) + " providers"));
  for (Check& check : effective->dynamic_models) checks.push_back(std::move(check));
  // 4.
  checks.push_back(model_group_check(routing_publication(effective->config)));

  DoctorRun run;
  run.ctx = doctor_context(in, project, std::move(effective->config));
  ds::StartupContext& ctx = *run.ctx;
  const config::EffectiveConfig& config = ctx.config();
  // 5. The active model and the providers.
  const std::string model = core::debug_quote(config.config.default_model);
  if (!config.config.models.contains(config.config.default_model)) {
    checks.push_back(Check::fail("providers + model", "default model " + model + " is not in config.models"));
    co_return checks;
  }
  if (auto built = ds::provider_model_construction(ctx); !built) {
    checks.push_back(Check::fail("providers + model",
                                 "provider map build failed for model " + model + ": " + phase_text(built.error())));
    co_return checks;
  }
  checks.push_back(Check::pass("providers + model", "default model " + model + " resolved"));
  // 6.
  bool admitted = false;
  checks.push_back(model_capabilities(ctx, admitted));
  if (!admitted) co_return checks;
  // 7.
  checks.push_back(vision_split(config));
  // 8. The throw-away session, reported under "config".
  auto sessions = TempSessions::create();
  if (!sessions) {
    checks.push_back(Check::fail("config", "failed to create temp sessions dir: " + sessions.error()));
    co_return checks;
  }
  run.sessions.emplace(std::move(*sessions));
  const fs::path sessions_dir = run.sessions->sessions_dir();
  ctx.early.options.sessions_dir = sessions_dir;
  ctx.early.options.args.sessions_dir = sessions_dir;
  auto minted = daemon::id_gen::generate_session_id_exclusive(sessions_dir);
  if (!minted) {
    checks.push_back(Check::fail("config", "failed to allocate temp session ID: " + minted.error().display()));
    co_return checks;
  }
  ctx.session_id = std::move(*minted);
  ctx.session_storage.emplace(sessions_dir);
  if (auto created = ctx.session_storage->create_new_session(ctx.session_id, base::now_utc()); !created) {
    checks.push_back(Check::fail("config", "failed to create temp session dir: " + created.error().display()));
    co_return checks;
  }
  (void)ds::process_start_token_phase(ctx);
  ctx.session_title = core::default_session_title();
  if (auto built = ds::app_state_construction(ctx); !built) {
    checks.push_back(Check::fail("config", phase_text(built.error())));
    co_return checks;
  }
  daemon::state::AppState& app = *ctx.app_state;
  // 9 to 13.
  checks.push_back(permissions(ctx, in));
  checks.push_back(shell_behavior(ctx));
  checks.push_back(check_crash_reporting_readiness(config, environment.crash.get()));
  checks.push_back(project_vars(ctx));
  checks.push_back(hooks(ctx, in));
  // 14 to 16: the registries, with the directory lists start-up uses.
  RegistryJob job{ctx.early.project_root, in.global_config_dir, &config, nullptr};
  auto skill_load = start_skill_load(&job);
  auto skills = co_await skill_load.join();
  if (!skills) {
    checks.push_back(Check::fail("skills", E{E::SkillRegistryLoad{skills.error().message}}.display()));
  } else if (!*skills) {
    checks.push_back(Check::fail("skills", (*skills).error().display()));
  } else {
    checks.push_back(skills_check(**skills));
    app.services.skill_registry.store(std::shared_ptr<const daemon::services::SkillRegistry>(
        std::make_shared<const daemon::skill_registry::SkillRegistry>(std::move((*skills)->registry))));
  }
  job.skills = app.services.skill_registry.load();
  auto facet_load = start_facet_load(&job);
  auto facets = co_await facet_load.join();
  if (!facets) {
    checks.push_back(Check::fail("facets", E{E::FacetRegistryLoad{facets.error().message}}.display()));
  } else if (!*facets) {
    checks.push_back(Check::fail("facets", (*facets).error().display()));
  } else {
    checks.push_back(Check::pass("facets", std::to_string((*facets)->registry.size()) + " facet(s) discovered"));
    app.services.facet_registry.store(std::shared_ptr<const daemon::services::FacetRegistry>(
        std::make_shared<const daemon::facet_registry::FacetRegistry>(std::move((*facets)->registry))));
    const auto& session = config.config.active_session;
    app.session.active_facet.set(exec::default_exec_facet(session ? session->default_exec_facet : std::nullopt));
  }
  auto subagent_load = start_subagent_load(&job);
  auto subagents = co_await subagent_load.join();
  if (!subagents) {
    checks.push_back(Check::fail("subagents", E{E::SubagentRegistryLoad{subagents.error().message}}.display()));
  } else if (!*subagents) {
    checks.push_back(Check::fail("subagents", (*subagents).error().display()));
  } else {
    checks.push_back(Check::pass("subagents", std::to_string((*subagents)->size()) + " subagent(s) discovered"));
    app.services.subagent_registry.store(std::shared_ptr<const daemon::services::SubagentRegistry>(
        std::make_shared<const daemon::subagent_registry::SubagentRegistry>(std::move(**subagents))));
  }
  // 17.
  if (config.config.notifications && config.config.notifications->trigger_turn) {
    checks.push_back(Check::warn("notifications", "trigger_turn=true is accepted but deferred; no automatic turn triggering"));
  } else {
    checks.push_back(Check::pass("notifications", "no deferred feature gaps"));
  }
  // 18. The registry the session's model would get, without plugin tools.
  {
    daemon::tool_registry::RegistryServices services(ctx.app_state, {});
    const std::string registry_model =
        services.effective_registry_model(app.models.active_model.get(), app.session_state());
    daemon::tool_registry::RegistryInputs registry_inputs =
        daemon::tool_registry::registry_inputs_from_state(ctx.app_state, registry_model);
    registry_inputs.plugins = nullptr;
    auto built = co_await daemon::tool_registry::build_tool_registry_with_extensions_report(std::move(registry_inputs));
    if (built) {
      checks.push_back(Check::pass("tool registry", std::to_string(built->tools.size()) + " tools"));
    } else {
      checks.push_back(Check::fail("tool registry", built.error().display()));
    }
  }
  // 19 to 21. Servers are started as exec starts them, under exec's launch approvals.
  std::optional<fs::path> approvals_global = in.global_config_dir;
  if (!approvals_global && !in.explicit_config) {
    if (auto root = core::config_root()) approvals_global = *root;
  }
  McpCheckPlace place{ctx.early.project_root, daemon::history::session_dir(sessions_dir, ctx.session_id),
                      daemon::resolve_effective_global_config_dir(approvals_global)};
  for (Check& check : co_await check_mcp_servers(config.config.mcp_servers, std::move(place)))
    checks.push_back(std::move(check));
  checks.push_back(check_disabled_tools_reserved(config));
  for (Check& check : check_plugins(config, in, ctx.early.project_root)) checks.push_back(std::move(check));
  co_return checks;
}

std::expected<std::vector<Check>, std::string> ProductionDoctorChecks::run(rt::Runtime& runtime,
                                                                           const DoctorInputs& inputs) {
  return runtime.block_on(run_doctor_checks(inputs, production_doctor_environment()));
}

}  // namespace ow::cli

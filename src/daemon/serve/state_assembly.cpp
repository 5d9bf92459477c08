#include "daemon/serve/state_assembly.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "base/log/log.hpp"
#include "config/loader/environment.hpp"
#include "config/permission_matcher.hpp"
#include "core/ids/directories.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/protections/scratch_space.hpp"
#include "daemon/protections/secret_protections.hpp"
#include "daemon/session_switch/facet_switch.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/serve/registry_loading.hpp"
#include "daemon/serve/restore_services.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/templating/project_vars.hpp"
#include "daemon/title_inference/session_title_inference.hpp"
#include "daemon/state/config_source.hpp"
#include "daemon/todo_store/todo_store.hpp"
#include "daemon/write_classifier/session_write_classifier.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::serve {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStateAssemblyTarget = "ostrawind_daemon";
using E = DaemonStartupError;

// The main session's todo directory: the one given at launch (or recorded when the session was
// launched), else "todos" in the session directory.
fs::path todo_dir_of(const StartupContext& ctx) {
  if (ctx.args().todo_dir) return *ctx.args().todo_dir;
  if (ctx.resume_launch_values && ctx.resume_launch_values->metadata.todo_dir)
    return *ctx.resume_launch_values->metadata.todo_dir;
  return history::session_dir(ctx.options().sessions_dir, ctx.session_id) / "todos";
}

bool follow_symlinks(const config::Config& config) { return !config.daemon || config.daemon->follow_symlinks_for_configs; }

void append_symlink_warnings(state::AppState& app, const std::vector<services::SymlinkSkipNotice>& notices) {
  if (notices.empty()) return;
  app.session.load_warnings.with([&](state::LoadWarnings& w) {
    for (const auto& n : notices) w.symlink_warnings.push_back(core::SymlinkWarningInfo{n.path, n.description});
  });
}

void log_count_phase(std::string_view phase, rt::Instant started, std::string_view field, std::size_t count) {
  OW_LOG_DEBUG(kStateAssemblyTarget, "startup phase finished", {"phase", phase},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {field, count});
}

void store_skill_load_warnings(state::AppState& app, const SkillRegistryLoaded& in) {
  app.session.load_warnings.with([&](state::LoadWarnings& w) {
    for (const auto& n : in.skipped) w.symlink_warnings.push_back(core::SymlinkWarningInfo{n.path, n.description});
    w.skill_load_warnings.clear();
    for (const auto& n : in.invalid) w.skill_load_warnings.push_back(core::SkillLoadWarningInfo{n.path, n.description});
  });
}

bool facet_registered(const state::AppState& app, const std::string& name) {
  return services::facet_registered(*app.services.facet_registry.load(), name);
}

// The project variables as the templates read them: every top-level text value.
std::vector<std::pair<std::string, std::string>> project_var_pairs(const templating::ProjectVars& vars) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!vars || !vars->is_object()) return out;
  for (const config::DocumentMember& m : vars->members()) {
    if (m.value.is_string()) out.emplace_back(m.key, m.value.as_string());
  }
  return out;
}

// The fresh launch's facet check, model pin and launch selection.
PhaseResult fresh_launch_selection(StartupContext& ctx) {
  state::AppState& app = *ctx.app_state;
  const config::Config& config = ctx.config().config;
  const DaemonArgs& args = ctx.args();
  if (args.startup_facet && !facet_registered(app, *args.startup_facet))
    return std::unexpected(E{E::ConfigResolution{"startup facet '" + *args.startup_facet + "' is not registered"}});
  if (args.startup_facet) {
    namespace fsw = facet_switch;
    auto checked = fsw::validate_facet_template_reference(*args.startup_facet, *app.services.facet_registry.load(),
                                                          fsw::FacetModelSwapContext::from_app_state(ctx.app_state));
    if (!checked) {
      const bool broken = std::holds_alternative<fsw::FacetSwitchError::TemplateSkill>(checked.error().v);
      const std::string text = std::move(checked.error()).to_tool_error().display();
      if (!broken) return std::unexpected(E{E::StartupRequest{text}});
      // The start-up facet switch falls back to another candidate once the session is restored.
      OW_LOG_WARN(kStateAssemblyTarget,
                  "startup facet template is broken; falling back to the configured default facet via a startup switch",
                  {"error", text}, {"facet", *args.startup_facet});
      ctx.facet_template_fallback = true;
    }
  }
  std::optional<std::string> pin;
  if (!(args.startup_facet && ctx.facet_template_fallback)) {
    if (auto seed = app.session.startup_facet_seed.get()) {
      if (auto facet = app.services.facet_registry.load()->get(*seed)) pin = facet->model;
    }
  }
  auto launch = OW_TRY(resolve_fresh_launch_selection(config, *ctx.provider_setup->routing_catalog, pin, args.startup_model,
                                               args.startup_reasoning_effort));
  app.models.active_model.set(launch.selection);
  app.models.reasoning_effort.set(launch.reasoning_effort);
  app.provider_runtime.active_route->set(launch.route);
  ctx.launch_selection = std::move(launch);
  if (args.startup_permission_mode)
    app.permission_state.permission_monitor->store(config::monitor_for_mode(config, *args.startup_permission_mode));
  return {};
}

}  // namespace

std::vector<std::string> reserved_disabled_tools(const std::vector<std::string>& disabled_tools) {
  std::vector<std::string> out;
  for (const std::string& tool : disabled_tools) {
    const bool reserved = std::any_of(std::begin(core::kReservedTools), std::end(core::kReservedTools),
                                      [&](std::string_view r) { return r == tool; });
    if (reserved) out.push_back(tool);
  }
  return out;
}

PhaseResult app_state_construction(StartupContext& ctx) {
  const rt::Instant started = rt::current_clock().now();
  const config::EffectiveConfig& config = ctx.config();
  const bool scratch_enabled = !config.config.daemon || config.config.daemon->scratch_space;
  auto scratch = protections::ScratchSpace::initialize(ctx.options().sessions_dir, ctx.session_id, scratch_enabled);
  if (!scratch)
    return std::unexpected(
        E{E::ConfigResolution{"failed to initialize session scratch directory: " + scratch.error().os_message()}});

  state::AppStateArgs args;
  args.context = state::SessionContext{ctx.session_id, ctx.early.project_root, ctx.session_title, ctx.early.started_at};
  args.config = config;
  args.providers = ctx.provider_setup->providers;
  args.selection = ctx.provider_setup->selection.model.resolved_selection(config.config.default_request_option_assignments);
  args.sessions_root = ctx.options().sessions_dir;
  const auto& token = *ctx.early.bearer_token;
  args.credential = std::make_shared<const std::string>(token.begin(), token.end());
  args.routing_catalog = ctx.provider_setup->routing_catalog;
  auto built = state::new_with_shutdown_and_routes(std::move(args), ctx.early.shutdown_sender);
  ctx.app_state = std::move(built.state);
  // The coordinator built with the state consults the session's classifier in the autonomous mode.
  write_classifier::install_session_write_classifier(ctx.app_state);
  ctx.event_receiver.emplace(std::move(built.event_receiver));
  if (*scratch) ctx.app_state->install_scratch_space(**scratch);
  // The feedback routes describe and offer the files this run writes its diagnostics to.
  if (ctx.early.logging) {
    ctx.app_state->feedback->daemon_log_path = ctx.early.logging->log_path;
    ctx.app_state->feedback->runtime_liveness_path = runtime_liveness::liveness_path_for_log(ctx.early.logging->log_path);
  }
  // Opening restores a store lost to a crash in the middle of a rewind.
  ctx.app_state->services.todo_storage =
      std::make_shared<services::TodoStorage>(todo_store::open_todo_storage(todo_dir_of(ctx)).dir().value_or(fs::path()));
  ctx.app_state->provider_runtime.active_route->set(ctx.provider_setup->selection.route);
  log_phase_elapsed("app_state_construction", started);

  // Between the phases.
  ctx.app_state->set_credential_inventory(ctx.credential_inventory);
  ctx.app_state->session.load_warnings.with([&](state::LoadWarnings& w) {
    w.config_precedence_warnings = ctx.options().config_precedence_warnings;
  });
  ctx.app_state->session.load_warnings.with(
      [&](state::LoadWarnings& w) { w.provider_notices = ctx.options().provider_notices; });
  return {};
}

rt::Task<PhaseResult> app_state_wiring(StartupContext* ctx_ptr) {
  StartupContext& ctx = *ctx_ptr;
  state::AppState& app = *ctx.app_state;
  const config::Config& config = ctx.config().config;
  const DaemonArgs& args = ctx.args();
  const bool follow = follow_symlinks(config);
  rt::Instant started = rt::current_clock().now();

  // The hooks of phase 13.
  app.services.hook_dispatcher.set(state::with_plugin_hooks(app, ctx.hook_snapshots->dispatcher));
  app.services.hook_event_registry.store(ctx.hook_snapshots->registry);
  // The permission state of phase 14: rules, monitor, then the store.
  if (ctx.permission_published) app.publish_permission_state(*ctx.permission_published);
  app.permission_state.permission_monitor->store(ctx.default_permission_matcher);
  if (ctx.permission_snapshot) app.permission_state.permission_store->set(*ctx.permission_snapshot);
  // Approvals are kept in the files the permission load reads: an isolated run reads no user directory.
  if (args.global_config) {
    app.permission_state.global_config_dir = args.global_config;
  } else if (!args.isolated) {
    app.permission_state.global_config_dir = config::user_config_dir();
  }
  app.permission_state.project_config_dir = ctx.options().project_config_dir;
  // A reload reads the configuration again from where the launch read it, the same way.
  app.models.config_source = std::make_shared<const state::ConfigSource>(
      state::ConfigSource{args.global_config, ctx.options().project_config_dir, args.isolated});
  // The working-directory floor is the project root.
  app.session.session_state.with([&](core::DurableSessionState& s) {
    if (s.cwd.depth() == 0) s.cwd = core::CwdStack(ctx.early.project_root);
  });
  // Titles and the star from session.json (none on a fresh launch), then the client context.
  if (ctx.resume_launch_values) {
    const auto& m = ctx.resume_launch_values->metadata;
    app.session.session_title.with([&](state::SessionTitleState& t) {
      t.title = m.overridden_title;
      t.inferred_title = m.inferred_title;
    });
    app.session.session_starred.store(m.starred);
  }
  // The main session's turns name the session through this.
  title_inference::install_title_inference(ctx.app_state, app.provider_runtime.provider_cooldowns->clock());
  app.session.client_context.with([&](state::ClientContextState& c) {
    c.harness_type = args.harness_type;
    c.set_orchestrators({ctx.options().orchestrators.begin(), ctx.options().orchestrators.end()});
  });
  // The start-up facet seed.
  std::optional<std::string> seed;
  if (ctx.resume_launch_values) {
    seed = ctx.resume_launch_values->metadata.initial_facet;
  } else {
    const auto& session = config.active_session;
    seed = startup_facet_seed_for_fresh_session(args.startup_facet, session ? session->default_facet : std::nullopt);
  }
  app.session.startup_facet_seed.set(seed);
  app.session.notification_autodrain.store(!config.notifications || config.notifications->auto_drain_notifications);
  // Notification drains: the state keeps the sender, the scheduler the receiver and asks the
  // drain once per request; releases and the switch reach the drain through the state.
  auto [drain_sender, drain_receiver] = rt::mpsc::unbounded_channel<std::monostate>();
  app.lifecycle.notification_drain_sender.set(drain_sender);
  notification_drain::install_main_session_notifications(ctx.app_state, drain_sender);
  rt::spawn(notification_drain_scheduler(ctx.app_state, ctx.early.shutdown_sender->subscribe(), std::move(drain_receiver)),
            "notification-drain-scheduler");

  {
    // Nested: project variables.
    const rt::Instant vars_started = rt::current_clock().now();
    std::vector<services::SymlinkSkipNotice> skipped;
    const services::FilesystemSymlinkPolicy policy;
    const templating::ProjectVars vars = templating::load_project_vars(ctx.early.project_root, follow, skipped, policy);
    auto pairs = project_var_pairs(vars);
    const std::size_t loaded = vars && vars->is_object() ? vars->members().size() : 0;
    app.session.project_vars.store(std::move(pairs));
    append_symlink_warnings(app, skipped);
    log_count_phase("project_vars_loading", vars_started, "files_loaded", loaded);
  }
  log_phase_elapsed("app_state_wiring", started);

  // Phase 19: the process environment stands in for a captured shell.
  started = rt::current_clock().now();
  {
    // Secret words stay out of every shell the session starts, and out of its stored variables.
    const auto vocabulary = protections::ProtectionVocabulary::from_settings(config.permissions);
    shell_process::set_withheld_env_words({vocabulary.secret_words.begin(), vocabulary.secret_words.end()});
  }
  core::SessionShellEnv captured = shell_env::capture_shell_env();
  shell_process::remove_withheld_env(captured.env_vars);
  app.session.initial_shell_env_vars.store(captured.env_vars);
  app.session.initial_shell_env.store(captured);
  app.session.shell_env.set(std::move(captured));
  log_phase_elapsed("shell_env_capture", started);

  // Phases 20 to 22: skills, facets and sub-agents load from their directories.
  started = rt::current_clock().now();
  const ExtraDirs own = ctx.resume_launch_values ? ctx.resume_launch_values->extra_dirs
                                                 : ExtraDirs{args.skills_dirs, args.facets_dirs, args.subagents_dirs};
  if (config.daemon) {
    for (const std::string& tool : reserved_disabled_tools(config.daemon->disabled_tools))
      OW_LOG_WARN(kStateAssemblyTarget, "reserved tool listed in daemon.disabled_tools will be ignored (cannot be disabled)",
                  {"tool", tool});
  }
  const std::optional<fs::path> global = args.global_config ? std::optional<fs::path>(*args.global_config) : std::nullopt;
  // Global facets come from the given directory or else the user's configuration directory.
  const std::optional<fs::path> facets_global = resolve_effective_global_config_dir(global);
  const fs::path& project = ctx.early.project_root;
  const config::EffectiveConfig* effective = &ctx.config();
  auto skill_load = rt::spawn_blocking([&] { return load_skill_registry(project, global, *effective, own.skills); },
                                       "skill-registry-load");
  auto skills = co_await skill_load.join();
  if (!skills) co_return std::unexpected(E{E::SkillRegistryLoad{skills.error().message}});
  if (!*skills) co_return std::unexpected(std::move(skills->error()));
  const std::size_t skills_loaded = (*skills)->registry.size();
  store_skill_load_warnings(app, **skills);
  app.services.skill_registry.store(std::shared_ptr<const services::SkillRegistry>(
      std::make_shared<const skill_registry::SkillRegistry>(std::move((*skills)->registry))));
  log_count_phase("skill_registry_load", started, "skills_loaded", skills_loaded);
  // Facets and sub-agents both need only the skills: they load side by side, and both loads are
  // joined before either result is looked at, so no load outlives a failed start-up.
  started = rt::current_clock().now();
  const std::shared_ptr<const services::SkillRegistry> skill_registry = app.services.skill_registry.load();
  auto facet_load = rt::spawn_blocking(
      [&] { return load_facet_registry(project, facets_global, *effective, own.facets, *skill_registry); },
      "facet-registry-load");
  const rt::Instant subagents_started = rt::current_clock().now();
  auto subagent_load = rt::spawn_blocking(
      [&] { return load_subagent_registry(project, global, *effective, own.subagents, *skill_registry); },
      "subagent-registry-load");
  auto facets = co_await facet_load.join();
  auto subagents = co_await subagent_load.join();
  {
    if (!facets) co_return std::unexpected(E{E::FacetRegistryLoad{facets.error().message}});
    if (!*facets) co_return std::unexpected(std::move(facets->error()));
    const std::size_t facets_loaded = (*facets)->registry.size();
    app.session.load_warnings.with([&](state::LoadWarnings& w) {
      for (const auto& warning : (*facets)->symlink_warnings)
        w.symlink_warnings.push_back(core::SymlinkWarningInfo{warning.path, warning.description});
    });
    app.services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const facet_registry::FacetRegistry>(std::move((*facets)->registry))));
    log_count_phase("facet_registry_load", started, "facets_loaded", facets_loaded);
  }

  // The start-up facet and the launch selection, between the facet and sub-agent loads.
  if (ctx.resume_launch_values) {
    if (const auto& mode = ctx.resume_launch_values->metadata.initial_permission_mode)
      app.permission_state.permission_monitor->store(config::monitor_for_mode(config, *mode));
  } else if (auto selected = fresh_launch_selection(ctx); !selected) {
    co_return selected;
  }

  {
    if (!subagents) co_return std::unexpected(E{E::SubagentRegistryLoad{subagents.error().message}});
    if (!*subagents) co_return std::unexpected(std::move(subagents->error()));
    const std::size_t subagents_loaded = (*subagents)->size();
    append_symlink_warnings(app, (*subagents)->skipped());
    app.services.subagent_registry.store(std::shared_ptr<const services::SubagentRegistry>(
        std::make_shared<const subagent_registry::SubagentRegistry>(std::move(**subagents))));
    log_count_phase("subagent_registry_load", subagents_started, "subagents_loaded", subagents_loaded);
  }

  started = rt::current_clock().now();
  app.guards.agent_block_checker.set(
      protections::LazyAgentBlockChecker::make(ctx.early.project_root, follow, app.guards.denied_access_cache));
  log_phase_elapsed("agentblock_checker_setup", started);
  co_return PhaseResult{};
}

rt::Task<PhaseResult> history_restore_handoff(StartupContext* ctx) {
  state::AppState& app = *ctx->app_state;
  session_resume::RestoreInputs inputs;
  inputs.sessions_dir = ctx->options().sessions_dir;
  inputs.session_id = ctx->session_id;
  inputs.launched_at = ctx->early.started_at;
  inputs.is_resume = ctx->args().resume;
  inputs.project_root = ctx->early.project_root;
  inputs.resume_cwd = ctx->early.process_cwd_at_start;
  inputs.startup_selection = app.models.active_model.get();
  inputs.held_effort = app.models.reasoning_effort.get();
  session_resume::RestoreServices services = restore_services_for(ctx->app_state);
  std::shared_ptr<session_resume::RestoreState> state = ctx->app_state;
  auto restored = co_await session_resume::load_history_and_restore(state, services, inputs);
  if (!restored) co_return std::unexpected(E{E::HistoryRestore{restored.error().text}});
  ctx->resume_seed = std::move(*restored);
  if (!ctx->args().resume && !ctx->facet_template_fallback) {
    const std::string facet = app.session.active_facet.get();
    const auto& session = ctx->config().config.active_session;
    std::string_view source = "execute-fallback";
    if (ctx->args().startup_facet && *ctx->args().startup_facet == facet) {
      source = "explicit-request";
    } else if (session && session->default_facet && *session->default_facet == facet) {
      source = "config-default";
    }
    OW_LOG_INFO(kStateAssemblyTarget, "startup facet seeded", {"facet", facet}, {"source", source});
  }
  co_return PhaseResult{};
}

}  // namespace ow::daemon::serve

// The reload's re-discovery of skills, facets and sub-agents, then the hooks, the permission
// rules and the permission monitor, each staged beside the live one. Every discovery runs on
// the blocking pool over owned copies of its inputs; a failure keeps the live piece, and a
// failure of a piece validated against the new configuration drops that configuration too.
#include <chrono>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/permission_files.hpp"
#include "config/permission_matcher.hpp"
#include "core/ids/directories.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/plugin_lifecycle/plugin_resource_publication.hpp"
#include "daemon/routes/reload/discovery_source.hpp"
#include "daemon/routes/reload/rediscovery.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/state/config_source.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::config_reload {
namespace fs = std::filesystem;

namespace {

using core::ReloadSubsystem;

bool follow_symlinks(const config::Config& config) { return !config.daemon || config.daemon->follow_symlinks_for_configs; }

// The global configuration directory the daemon was started with, else the configuration root.
std::optional<fs::path> global_config_dir(const state::AppState& app) {
  if (app.models.config_source && app.models.config_source->global) return app.models.config_source->global;
  auto root = core::config_root();
  if (!root) return std::nullopt;
  return *root;
}

struct ExtraLists {
  std::vector<fs::path> skills, facets, subagents;
};

// The configuration's discovery lists, each followed by the session's own.
ExtraLists extra_dirs_of(const config::Config& config) {
  ExtraLists out;
  if (config.daemon && config.daemon->discovery) {
    const config::DiscoveryConfig& d = *config.daemon->discovery;
    out = ExtraLists{d.extra_skills_dirs, d.extra_facets_dirs, d.extra_subagents_dirs};
  }
  if (const auto source = reload_discovery_source()) {
    out.skills.insert(out.skills.end(), source->skills_dirs.begin(), source->skills_dirs.end());
    out.facets.insert(out.facets.end(), source->facets_dirs.begin(), source->facets_dirs.end());
    out.subagents.insert(out.subagents.end(), source->subagents_dirs.begin(), source->subagents_dirs.end());
  }
  return out;
}

// The configuration in use for a discovery: the new one when still present, else the live one.
std::shared_ptr<const config::EffectiveConfig> config_in_use(const ReloadStagedState& staged, const state::AppState& app) {
  if (staged.effective_config) return std::make_shared<const config::EffectiveConfig>(*staged.effective_config);
  return app.models.config.load();
}

void append_symlink_warnings(state::AppState& app, const std::vector<core::SymlinkWarningInfo>& warnings) {
  if (warnings.empty()) return;
  app.session.load_warnings.with([&](state::LoadWarnings& w) {
    w.symlink_warnings.insert(w.symlink_warnings.end(), warnings.begin(), warnings.end());
  });
}

std::vector<core::SymlinkWarningInfo> warnings_of(const std::vector<skill_registry::SkillLoadNotice>& notices) {
  std::vector<core::SymlinkWarningInfo> out;
  for (const auto& n : notices) out.push_back(core::SymlinkWarningInfo{n.path, n.description});
  return out;
}
std::vector<core::SymlinkWarningInfo> warnings_of(const std::vector<services::SymlinkSkipNotice>& notices) {
  std::vector<core::SymlinkWarningInfo> out;
  for (const auto& n : notices) out.push_back(core::SymlinkWarningInfo{n.path, n.description});
  return out;
}

// Owned inputs and results of the blocking discoveries. The spawns are made in plain
// functions: a capturing lambda built inside a coroutine and handed to the pool is unsafe with
// this compiler (docs/HACKING.md, toolchain traps).
struct SkillJob {
  std::uint8_t spice_level = 1;
  std::optional<fs::path> global_skills_dir;
  fs::path project_skills_dir;
  fs::path project_agents_skills_dir;
  std::optional<fs::path> global_agents_skills_dir;
  std::vector<fs::path> extra_dirs;
  bool follow = true;
  std::vector<skill_registry::SkillLoadNotice> skipped;
  std::vector<skill_registry::SkillLoadNotice> invalid;
};
using SkillResult = std::pair<std::expected<skill_registry::SkillRegistry, std::string>, std::shared_ptr<SkillJob>>;

rt::JoinHandle<SkillResult> start_skill_discovery(std::shared_ptr<SkillJob> job) {
  return rt::spawn_blocking(
      [job = std::move(job)]() -> SkillResult {
        auto found = skill_registry::SkillRegistry::discover_and_load_with_extra_dirs(
            job->spice_level, job->global_skills_dir, job->project_skills_dir, job->follow, job->skipped, job->invalid,
            job->project_agents_skills_dir, job->global_agents_skills_dir, job->extra_dirs,
            skill_registry::BuiltinSkillContext::from_environment(build_version()));
        if (!found) return {std::unexpected(found.error().display()), job};
        return {std::move(*found), job};
      },
      "reload-skill-discovery");
}

struct FacetJob {
  fs::path project_root;
  std::optional<fs::path> global_facets_dir;
  std::vector<fs::path> extra_dirs;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const services::SkillRegistry> skills;
  bool follow = true;
};
using FacetResult = std::expected<facet_registry::FacetRegistryLoad, std::string>;

rt::JoinHandle<FacetResult> start_facet_discovery(std::shared_ptr<const FacetJob> job) {
  return rt::spawn_blocking(
      [job = std::move(job)]() -> FacetResult {
        auto found = facet_registry::FacetRegistry::discover_and_load_with_extra_dirs(
            job->project_root, facet_registry::project_facets_dir(job->project_root), job->global_facets_dir,
            job->extra_dirs, *job->config, *job->skills, job->follow);
        if (!found) return std::unexpected(found.error().display());
        return std::move(*found);
      },
      "reload-facet-discovery");
}

struct SubagentJob {
  subagent_registry::SubagentDirectories dirs;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const services::SkillRegistry> skills;
  bool follow = true;
  subagent_registry::ModelGroups groups;
};
using SubagentResult = std::expected<subagent_registry::SubagentRegistry, std::string>;

rt::JoinHandle<SubagentResult> start_subagent_discovery(std::shared_ptr<const SubagentJob> job) {
  return rt::spawn_blocking(
      [job = std::move(job)]() -> SubagentResult {
        // The plugin catalog is empty until plugins are discovered, as at start-up.
        auto found = subagent_registry::SubagentRegistry::discover_and_load_with_extra_dirs(
            job->dirs, *job->config, *job->skills, job->follow, job->groups);
        if (!found) return std::unexpected(found.error().display());
        return std::move(*found);
      },
      "reload-subagent-discovery");
}

// Debug timing of one discovery, in microseconds (bench/reload_rediscovery_bench.py reads it).
void log_discovery_time(std::string_view discovery, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  OW_LOG_DEBUG(kExecuteTarget, "reload discovery finished", {"discovery", discovery},
               {"elapsed_us", static_cast<std::uint64_t>(elapsed.count())});
}

std::string hook_entries_text(const hooks::HookDispatcher* dispatcher) {
  if (dispatcher == nullptr) return {};
  try {
    boost::json::array entries;
    for (const hooks::HookEntry& entry : dispatcher->entries()) entries.push_back(hooks::serialize_entry(entry));
    return boost::json::serialize(entries);
  } catch (const std::exception&) {
    return {};
  }
}

ReloadSubsystem subsystem_of(const plugin_resources::PluginResourceApplyError& error) {
  using E = plugin_resources::PluginResourceApplyError;
  std::string_view kind;
  if (const auto* e = std::get_if<E::DefinitionInvalid>(&error.v)) kind = e->kind;
  if (const auto* e = std::get_if<E::DefinitionUnreadable>(&error.v)) kind = e->kind;
  if (const auto* e = std::get_if<E::DuplicateQualifiedDefinition>(&error.v)) kind = e->kind;
  if (kind == "skill") return ReloadSubsystem::skills;
  if (kind == "facet") return ReloadSubsystem::facets;
  if (kind == "subagent") return ReloadSubsystem::subagents;
  return ReloadSubsystem::plugins;
}

// Whether `next` lists other definitions than the live registry, both of the concrete type.
template <class Concrete, class Interface>
bool differs_from_live(const std::shared_ptr<const Interface>& next, const rt::Snapshot<Interface>& live_slot) {
  const auto live = std::dynamic_pointer_cast<const Concrete>(live_slot.load());
  const auto candidate = std::dynamic_pointer_cast<const Concrete>(next);
  return !live || !candidate || live->canonical_fingerprint() != candidate->canonical_fingerprint();
}

}  // namespace

void stage_plugin_resources(ReloadStagedState& staged, state::AppState& app,
                            std::shared_ptr<const config::EffectiveConfig> config) {
  if (!staged.skill_registry && !staged.facet_registry && !staged.subagent_registry) return;
  auto carried = plugin_lifecycle::carry_plugin_resources(
      app, {staged.skill_registry, staged.facet_registry, staged.subagent_registry, std::move(config)});
  if (!carried) {
    const std::string reason = plugin_resources::apply_error_reason(carried.error());
    OW_LOG_WARN(kExecuteTarget,
                "reload: plugin definitions do not publish onto the rediscovered registries; keeping existing "
                "registries and config",
                {"reason", reason});
    staged.failed.fail_with_detail(subsystem_of(carried.error()), "plugin resources: " + reason);
    staged.discard_new_generation();
    staged.skill_registry.reset();
    staged.invalid_skills.clear();
    staged.facet_registry.reset();
    staged.subagent_registry.reset();
    staged.skills_changed = staged.facets_changed = staged.subagents_changed = false;
    return;
  }
  if (carried->generation) {
    if ((staged.skill_registry = carried->skills))
      staged.skills_changed = differs_from_live<skill_registry::SkillRegistry>(carried->skills, app.services.skill_registry);
    if ((staged.facet_registry = carried->facets))
      staged.facets_changed = differs_from_live<facet_registry::FacetRegistry>(carried->facets, app.services.facet_registry);
    if ((staged.subagent_registry = carried->subagents))
      staged.subagents_changed =
          differs_from_live<subagent_registry::SubagentRegistry>(carried->subagents, app.services.subagent_registry);
  }
  staged.carried_plugin_resources = std::make_shared<const plugin_lifecycle::CarriedPluginResources>(std::move(*carried));
}

rt::Task<void> stage_discoveries(ReloadStagedState& staged, std::shared_ptr<state::AppState> app, bool spice_changed,
                                 bool monitor_config_error) {
  const fs::path project_root = app->identity.session_context.project_dir;
  const std::optional<fs::path> global = global_config_dir(*app);

  // Skills.
  {
    const std::shared_ptr<const config::EffectiveConfig> in_use = config_in_use(staged, *app);
    auto job = std::make_shared<SkillJob>();
    job->spice_level = spice_level_of(in_use->config);
    if (global) job->global_skills_dir = *global / "skills";
    job->project_skills_dir = skill_registry::project_skills_dir(project_root);
    job->project_agents_skills_dir = skill_registry::agents_skills_dir(project_root);
    const std::optional<std::string> home = core::env_text("HOME");
    job->global_agents_skills_dir =
        skill_registry::resolve_global_agents_skills_dir(home ? std::optional<fs::path>(*home) : std::nullopt);
    job->extra_dirs = extra_dirs_of(in_use->config).skills;
    job->follow = follow_symlinks(in_use->config);
    const auto started = std::chrono::steady_clock::now();
    rt::JoinHandle<SkillResult> discovery = start_skill_discovery(job);
    auto joined = co_await discovery.join();
    log_discovery_time("skills", started);
    std::optional<std::string> failure;
    if (!joined) {
      OW_LOG_WARN(kExecuteTarget, "reload: skill registry discovery thread panicked", {"join_err", joined.error().message});
      failure = "skill registry discovery panicked in blocking task: " + joined.error().message;
    } else if (!joined->first) {
      failure = joined->first.error();
    }
    if (failure) {
      OW_LOG_WARN(kExecuteTarget, "reload: skill registry reload failed; keeping existing registry", {"err", *failure});
      staged.failed.fail(ReloadSubsystem::skills);
    } else {
      auto candidate = std::make_shared<const skill_registry::SkillRegistry>(std::move(*joined->first));
      const auto live = std::dynamic_pointer_cast<const skill_registry::SkillRegistry>(app->services.skill_registry.load());
      staged.skills_changed = !live || live->canonical_fingerprint() != candidate->canonical_fingerprint();
      staged.skill_registry = candidate;
      for (const auto& n : joined->second->invalid)
        staged.invalid_skills.push_back(core::SkillLoadWarningInfo{n.path, n.description});
      append_symlink_warnings(*app, warnings_of(joined->second->skipped));
    }
  }
  const std::shared_ptr<const services::SkillRegistry> skills =
      staged.skill_registry ? staged.skill_registry : app->services.skill_registry.load();

  // Facets, then the active facet check.
  const std::shared_ptr<const config::EffectiveConfig> discovery_config = config_in_use(staged, *app);
  const bool used_new_config = staged.effective_config.has_value();
  const bool follow = follow_symlinks(discovery_config->config);
  const ExtraLists extra = extra_dirs_of(discovery_config->config);
  {
    auto job = std::make_shared<FacetJob>();
    job->project_root = project_root;
    if (global) job->global_facets_dir = facet_registry::global_facets_dir(*global);
    job->extra_dirs = extra.facets;
    job->config = discovery_config;
    job->skills = skills;
    job->follow = follow;
    const auto started = std::chrono::steady_clock::now();
    rt::JoinHandle<FacetResult> discovery = start_facet_discovery(std::move(job));
    auto joined = co_await discovery.join();
    log_discovery_time("facets", started);
    bool failed = false;
    if (!joined) {
      OW_LOG_WARN(kExecuteTarget, "reload: facet registry discovery thread panicked", {"join_err", joined.error().message});
      failed = true;
    } else if (!*joined) {
      OW_LOG_WARN(kExecuteTarget, "reload: facet registry reload failed; keeping existing registry and config",
                  {"err", joined->error()});
      failed = true;
    }
    if (failed) {
      staged.failed.fail(ReloadSubsystem::facets);
      staged.discard_new_generation();
    } else {
      append_symlink_warnings(*app, (*joined)->symlink_warnings);
      auto candidate = std::make_shared<const facet_registry::FacetRegistry>(std::move((*joined)->registry));
      const auto live = std::dynamic_pointer_cast<const facet_registry::FacetRegistry>(app->services.facet_registry.load());
      staged.facets_changed = !live || live->canonical_fingerprint() != candidate->canonical_fingerprint();
      staged.facet_registry = candidate;
    }
  }

  // Sub-agents, against the facet step's configuration even when it was dropped meanwhile.
  {
    auto job = std::make_shared<SubagentJob>();
    job->dirs.project_root = project_root;
    job->dirs.project_dir = subagent_registry::project_subagents_dir(project_root);
    job->dirs.global_dir = subagent_registry::resolve_global_subagents_dir(
        app->models.config_source ? app->models.config_source->global : std::nullopt);
    job->dirs.extra_dirs = extra.subagents;
    job->config = discovery_config;
    job->skills = skills;
    job->follow = follow;
    if (staged.model_groups) job->groups = *staged.model_groups;
    const auto started = std::chrono::steady_clock::now();
    rt::JoinHandle<SubagentResult> discovery = start_subagent_discovery(std::move(job));
    auto joined = co_await discovery.join();
    log_discovery_time("subagents", started);
    bool failed = false;
    if (!joined) {
      OW_LOG_WARN(kExecuteTarget, "reload: subagent registry discovery thread panicked", {"join_err", joined.error().message});
      failed = true;
    } else if (!*joined) {
      OW_LOG_WARN(kExecuteTarget, "reload: subagent registry reload failed; keeping existing registry and config",
                  {"err", joined->error()});
      failed = true;
    }
    if (failed) {
      staged.failed.fail(ReloadSubsystem::subagents);
      staged.discard_new_generation();
    } else {
      append_symlink_warnings(*app, warnings_of((*joined)->skipped()));
      auto candidate = std::make_shared<const subagent_registry::SubagentRegistry>(std::move(**joined));
      const auto live =
          std::dynamic_pointer_cast<const subagent_registry::SubagentRegistry>(app->services.subagent_registry.load());
      staged.subagents_changed = !live || live->canonical_fingerprint() != candidate->canonical_fingerprint();
      staged.subagent_registry = candidate;
    }
  }

  // The plugins' definitions go onto what was found, so the swap keeps them; the active facet
  // may be one of them.
  stage_plugin_resources(staged, *app, discovery_config);
  if (staged.facet_registry) {
    const std::string active = app->session.active_facet.get();
    if (!services::facet_registered(*staged.facet_registry, active)) {
      OW_LOG_WARN(kExecuteTarget,
                  "reload: discovered facet registry does not contain active facet; keeping existing registry and config",
                  {"active_facet", active});
      staged.failed.fail(ReloadSubsystem::facets);
      staged.facets_changed = false;
      staged.discard_new_generation();
      staged.facet_registry.reset();
    }
  }

  // The rules, in this order.
  if (spice_changed && (!staged.skill_registry || !staged.subagent_registry)) {
    OW_LOG_WARN(kExecuteTarget,
                "reload: spice change requested but skill or subagent discovery failed; discarding the config generation");
    staged.discard_new_generation();
    staged.facet_registry.reset();
    staged.facets_changed = false;
  }
  if (monitor_config_error) {
    staged.facet_registry.reset();
    staged.subagent_registry.reset();
    staged.facets_changed = false;
    staged.subagents_changed = false;
  }
  if (used_new_config && !staged.effective_config && staged.subagent_registry) {
    OW_LOG_WARN(kExecuteTarget,
                "reload: config rollback after subagent validation invalidated subagent registry candidate validated "
                "against the rejected new config; keeping existing subagent registry");
    staged.subagent_registry.reset();
    staged.subagents_changed = false;
  }
}

void stage_hooks(ReloadStagedState& staged, const std::shared_ptr<state::AppState>& app) {
  const auto source = reload_discovery_source();
  if (!source || !source->load_hooks) return;   // nothing to reload from: the live hooks stay
  auto loaded = source->load_hooks(app);
  if (!loaded) {
    OW_LOG_WARN(kExecuteTarget, "reload: hooks reload failed; keeping existing event registry and dispatcher",
                {"err", loaded.error()});
    staged.failed.fail(ReloadSubsystem::hooks);
    return;
  }
  const std::shared_ptr<hooks::HookDispatcher> live = app->services.hook_dispatcher.get();
  staged.hooks_changed = hook_entries_text(live.get()) != hook_entries_text(loaded->dispatcher.get());
  staged.hook_event_registry = std::make_shared<const hooks::EventRegistry>(std::move(loaded->registry));
  staged.hook_dispatcher = std::move(loaded->dispatcher);
  staged.ask_project_hooks = std::move(loaded->ask_project_hooks);
}

namespace {

void permission_rollback(ReloadStagedState& staged) {
  staged.failed.fail(ReloadSubsystem::permissions);
  staged.drop_policy_candidates();
  staged.effective_config.reset();
}

}  // namespace

void stage_permissions(ReloadStagedState& staged, const state::AppState& app) {
  const std::shared_ptr<const state::ConfigSource> source = app.models.config_source;
  const std::optional<fs::path> global = source ? source->global : std::nullopt;
  const std::optional<fs::path> project = source ? source->project : std::nullopt;
  auto loaded = source && source->explicit_files ? config::load_permissions_from_explicit_files(global, project)
                                                 : config::load_permissions_from_files(global, project);
  if (!loaded) {
    OW_LOG_WARN(kExecuteTarget, "reload: permission file re-read failed; keeping existing policy-bearing state",
                {"err", loaded.error().display()});
    permission_rollback(staged);
    return;
  }
  std::optional<config::PermissionFileConfigV2> rules;
  if (!loaded->rules.is_empty()) rules = std::move(loaded->rules);
  permissions::PermissionStoreSnapshot snapshot = app.permission_state.permission_store->get();
  auto replaced = snapshot.replace_disk_snapshot(std::move(rules));
  if (!replaced) {
    OW_LOG_WARN(kExecuteTarget, "reload: permission rebuild failed; keeping existing policy-bearing state",
                {"err", replaced.error().display()});
    permission_rollback(staged);
    return;
  }
  auto published = snapshot.published_state();
  if (!published) {
    OW_LOG_WARN(kExecuteTarget, "reload: permission rebuild failed; keeping existing policy-bearing state",
                {"err", published.error().display()});
    permission_rollback(staged);
    return;
  }
  if (published->policy) {
    for (const std::string& warning : published->policy->warnings)
      OW_LOG_WARN(kExecuteTarget, "reload: permission rule skipped during compilation", {"warning", warning});
  }
  staged.permissions_changed = *replaced;
  staged.permission_snapshot = std::move(snapshot);
  staged.permission_state = std::move(*published);
}

std::expected<StagedMonitor, std::string> stage_permission_monitor_reload(
    const std::optional<core::PermissionMonitor>& previous_default, const core::PermissionMonitor& live,
    const config::EffectiveConfig& next, const config::ModelGroupLookup& group_exists) {
  const core::PermissionMonitor next_default = config::resolve_default_permission_matcher(next.config);
  for (const core::PermissionMonitor* monitor : {&next_default, &live}) {
    const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&monitor->v);
    if (autonomous == nullptr) continue;
    auto checked = config::validate_autonomous_model_reference(autonomous->classifier_model, next, true, group_exists);
    if (!checked) return std::unexpected(checked.error().display());
  }
  const bool changed = !previous_default || *previous_default != next_default || live != next_default;
  return StagedMonitor{next_default, changed};
}

void stage_monitor(ReloadStagedState& staged, const state::AppState& app) {
  if (!staged.effective_config) return;
  // This build's resolver always answers: an unknown default is refused when the file is read.
  const std::optional<core::PermissionMonitor> previous_default =
      config::resolve_default_permission_matcher(app.models.config.load()->config);
  const std::shared_ptr<const core::PermissionMonitor> live = app.permission_state.permission_monitor->load();
  const std::optional<ModelGroupRoutes>& groups = staged.model_groups;
  const config::ModelGroupLookup group_exists = [&groups](const core::ModelGroupName& group) {
    return groups && groups->contains(group);
  };
  auto monitor = stage_permission_monitor_reload(previous_default, *live, *staged.effective_config, group_exists);
  if (!monitor) {
    OW_LOG_WARN(kExecuteTarget, "reload: permission monitor staging failed; keeping existing policy-bearing state",
                {"msg", monitor.error()});
    staged.failed.fail(ReloadSubsystem::permission_monitor);
    staged.drop_policy_candidates();
    staged.permission_monitor_changed = false;
    staged.discard_new_generation();
    staged.permission_monitor.reset();
    return;
  }
  staged.permission_monitor = std::move(monitor->monitor);
  staged.permission_monitor_changed = monitor->changed;
}

}  // namespace ow::daemon::routes::config_reload

// Staging of a configuration reload: the re-read configuration is taken or its failure
// classified, the shell runtime settings are checked for the project, and the provider map is
// rebuilt from the new configuration. Each failure keeps the live value and is reported.
#include <type_traits>
#include <variant>

#include "base/log/log.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/reload/active_model.hpp"
#include "daemon/routes/reload/portability.hpp"
#include "daemon/routes/reload/rediscovery.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"

namespace ow::daemon::routes::config_reload {

using core::ReloadSubsystem;

ReadFailureClass classify_config_error(const config::Error& error) {
  namespace e = config::error;
  return std::visit(
      [&](const auto& kind) -> ReadFailureClass {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, e::ProviderApiTypeMismatch> || std::is_same_v<K, e::DuplicateProviderName> ||
                      std::is_same_v<K, e::ProviderUrlIncludesApiVersion> || std::is_same_v<K, e::UnknownModelProvider>) {
          return {ReloadSubsystem::providers, false, std::nullopt};
        } else if constexpr (std::is_same_v<K, e::UnknownDefaultModel> || std::is_same_v<K, e::UnknownDefaultSmallModel> ||
                             std::is_same_v<K, e::MissingDefaultModel> || std::is_same_v<K, e::LegacyModelsArray>) {
          return {ReloadSubsystem::active_model, false, std::nullopt};
        } else if constexpr (std::is_same_v<K, e::AutonomousRequiresDefaultSmallModel> ||
                             std::is_same_v<K, e::MissingAutonomousPermissionMatcherConfig> ||
                             std::is_same_v<K, e::UnknownClassifierProvider> || std::is_same_v<K, e::UnknownClassifierGroup>) {
          return {ReloadSubsystem::permission_monitor, true, std::nullopt};
        } else if constexpr (std::is_same_v<K, e::EffectiveConfigInvalid>) {
          // Case-sensitive: a model-group diagnostic names its path "modelgroups.<name>...".
          if (kind.diagnostics.find("modelgroups.") != std::string::npos)
            return {ReloadSubsystem::active_model, false, error.display()};
          return {ReloadSubsystem::permissions, false, std::nullopt};
        } else {
          return {ReloadSubsystem::permissions, false, std::nullopt};
        }
      },
      error.v);
}

std::uint8_t spice_level_of(const config::Config& config) {
  if (!config.daemon) return 1;
  return static_cast<std::uint8_t>(config.daemon->spice_level);
}

rt::Task<ReloadStagedState> stage_reload(std::expected<ReloadedConfig, config::Error> reread,
                                         std::shared_ptr<state::AppState> app) {
  ReloadStagedState staged;
  const ActiveModelSnapshot model_snapshot = snapshot_active_model(*app);
  const std::shared_ptr<const config::EffectiveConfig> live = app->models.config.load();
  staged.previous_mcp_servers = live->config.mcp_servers;

  // The re-read result.
  bool spice_changed = false;
  bool monitor_config_error = false;
  if (!reread) {
    const std::string text = reread.error().display();
    OW_LOG_WARN(kExecuteTarget, "reload: config re-read failed; skipping permissions rebuild", {"err", text});
    ReadFailureClass failure = classify_config_error(reread.error());
    monitor_config_error = failure.monitor_config_error;
    if (failure.detail) staged.failed.fail_with_detail(failure.subsystem, std::move(*failure.detail));
    else staged.failed.fail(failure.subsystem);
  } else {
    staged.effective_config = std::move(reread->effective);
    staged.model_groups = std::move(reread->model_groups);
    spice_changed = spice_level_of(staged.effective_config->config) != spice_level_of(live->config);
  }

  // The shell runtime settings must resolve for the project.
  if (staged.effective_config) {
    auto valid = tool_registry::validate_config_for_project(staged.effective_config->config,
                                                            app->identity.session_context.project_dir);
    if (!valid) {
      OW_LOG_WARN(kExecuteTarget, "reload: shell runtime config invalid; keeping existing config",
                  {"err", valid.error().display()});
      staged.failed.fail(ReloadSubsystem::permissions);
      staged.effective_config.reset();
    }
  }

  // The providers of the new configuration.
  if (staged.effective_config) {
    auto built = provider_setup::build_provider_map(*staged.effective_config);
    if (built) {
      staged.provider_map = std::move(*built);
    } else {
      OW_LOG_WARN(kExecuteTarget, "reload: provider rebuild failed; keeping existing config/providers",
                  {"err", built.error()});
      staged.failed.fail_with_detail(ReloadSubsystem::providers, built.error());
      staged.discard_new_generation();
    }
  }

  // Skills, facets and sub-agents, then the hooks, the permission rules and the monitor.
  rt::Task<void> discovering = stage_discoveries(staged, app, spice_changed, monitor_config_error);
  co_await std::move(discovering);
  stage_hooks(staged, app);
  stage_permissions(staged, *app);
  stage_monitor(staged, *app);
  stage_active_model(staged, *app, model_snapshot, spice_changed);

  // Native context the staged model's provider cannot read is made portable first. A failed
  // conversion drops the generation, so a spice change is rejected after it as well.
  staged.portable_transition_committed = false;
  if (!spice_changed || staged.effective_config) {
    rt::Task<void> converting = stage_portable_context(staged, app, agent_loop::request::portable_context_converter());
    co_await std::move(converting);
  }

  // A spice change whose generation did not survive is rejected whole: the definitions found at
  // the new level go with it, the hooks and permission rules stay.
  if (spice_changed && !staged.effective_config) {
    OW_LOG_WARN(kExecuteTarget, "reload: spice change rejected during staging; discarding the attempted generation");
    staged.provider_map.reset();
    staged.skill_registry.reset();
    staged.invalid_skills.clear();
    staged.facet_registry.reset();
    staged.subagent_registry.reset();
    staged.model_groups.reset();
    staged.permission_monitor.reset();
    staged.pending_discontinuities.clear();
    staged.skills_changed = false;
    staged.facets_changed = false;
    staged.subagents_changed = false;
    staged.permission_monitor_changed = false;
  }

  // Without a new generation its model groups go too.
  if (!staged.effective_config) staged.model_groups.reset();
  staged.config = staged.effective_config ? std::make_shared<const config::EffectiveConfig>(*staged.effective_config) : live;
  co_return staged;
}

}  // namespace ow::daemon::routes::config_reload

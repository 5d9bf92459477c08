// The reload's staging steps after the providers: re-discovery of skills, facets and
// sub-agents with the rules that drop candidates validated against a rejected configuration,
// then the hooks, the permission rules and the permission monitor.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "config/loader/effective/load.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

rt::Task<void> stage_discoveries(ReloadStagedState& staged, std::shared_ptr<state::AppState> app, bool spice_changed,
                                 bool monitor_config_error);
// The current plugin generation published onto the rediscovered skill, facet and sub-agent
// registries, under the configuration they were validated against, so the swap keeps the
// plugins' definitions. When those do not publish there, the live registries and configuration
// stay, as for a failed discovery.
void stage_plugin_resources(ReloadStagedState& staged, state::AppState& app,
                            std::shared_ptr<const config::EffectiveConfig> config);
void stage_hooks(ReloadStagedState& staged, const std::shared_ptr<state::AppState>& app);
void stage_permissions(ReloadStagedState& staged, const state::AppState& app);
void stage_monitor(ReloadStagedState& staged, const state::AppState& app);

struct StagedMonitor {
  core::PermissionMonitor monitor;
  bool changed = false;
};
// The monitor a reload installs: the new configuration's default, once it and the live monitor
// both validate against the new configuration. Changed when the default moved or the live
// monitor is not the default. `previous_default` absent: the old default could not be resolved.
std::expected<StagedMonitor, std::string> stage_permission_monitor_reload(
    const std::optional<core::PermissionMonitor>& previous_default, const core::PermissionMonitor& live,
    const config::EffectiveConfig& next, const config::ModelGroupLookup& group_exists);

}  // namespace ow::daemon::routes::config_reload

// The resource half of the publication step: the plugins' skills, facets and sub-agents are
// checked on private copies of the registries first, then published into the live ones, and
// taken back when the commit that follows fails.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "daemon/plugin_resources/coordinator.hpp"
#include "extensions/plugin_instance_manager.hpp"

namespace ow::daemon::state {
class AppState;
class PluginLifecycleHandle;
}

namespace ow::daemon::plugin_lifecycle {

// The handle's coordinator over the daemon's registries, made on first use.
std::shared_ptr<plugin_resources::PluginResourceCoordinator> resource_coordinator(state::AppState& app,
                                                                                  state::PluginLifecycleHandle& handle);

// The reason when the set would not publish; nothing live is touched.
std::optional<std::string> check_plugin_resources(state::AppState& app, state::PluginLifecycleHandle& handle,
                                                  const std::vector<extensions::PluginResourceSnapshot>& snapshots);

// What the live publication replaced, or the reason it published nothing.
std::expected<plugin_resources::PluginResourceCoordinator::Saved, std::string> publish_plugin_resources(
    state::AppState& app, state::PluginLifecycleHandle& handle,
    const std::vector<extensions::PluginResourceSnapshot>& snapshots);

// After a failed commit: the resources of the instances that keep serving go back in.
void restore_plugin_resources(state::AppState& app, state::PluginLifecycleHandle& handle,
                              plugin_resources::PluginResourceCoordinator::Saved saved,
                              std::vector<extensions::PluginResourceSnapshot> previous);

}  // namespace ow::daemon::plugin_lifecycle

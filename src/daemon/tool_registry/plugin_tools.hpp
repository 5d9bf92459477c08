// The plugin tools the registry offers: one registration per declared tool of each published
// plugin, bound to the instance manager that runs the plugin.
#pragma once

#include <memory>

#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::extensions {
class PluginInstanceManager;
}

namespace ow::daemon::tool_registry {

// Tools whose plugin or tool name fails the name grammar are left out.
PluginRegistrations plugin_tool_registrations(const state::PublishedPluginTools& tools,
                                              std::shared_ptr<extensions::PluginInstanceManager> manager);
// The registrations of what the state's plugin lifecycle has published; null when it has none.
PluginRegistrations published_registrations(const state::AppState& state);

}  // namespace ow::daemon::tool_registry

#include "daemon/tool_registry/plugin_tools.hpp"

#include "extensions/plugin_instance_manager.hpp"
#include "extensions/plugin_tool.hpp"

namespace ow::daemon::tool_registry {

PluginRegistrations plugin_tool_registrations(const state::PublishedPluginTools& tools,
                                              std::shared_ptr<extensions::PluginInstanceManager> manager) {
  std::vector<PluginToolRegistration> out;
  out.reserve(tools.size());
  for (const state::PublishedPluginTool& published : tools) {
    auto plugin = core::PluginNameV1::make(published.plugin);
    auto tool = core::PluginToolNameV1::make(published.tool);
    if (!plugin || !tool) continue;
    PluginToolRegistration registration{*plugin, *tool, published.description, {}};
    registration.make_tool = [plugin = *plugin, tool = *tool, description = published.description,
                              schema = published.input_schema, manager]() -> std::shared_ptr<core::Tool> {
      return std::make_shared<extensions::PluginTool>(plugin, tool, description, schema, manager);
    };
    out.push_back(std::move(registration));
  }
  return std::make_shared<const std::vector<PluginToolRegistration>>(std::move(out));
}

PluginRegistrations published_registrations(const state::AppState& state) {
  const std::shared_ptr<state::PluginLifecycleHandle> handle = state.services.plugin_lifecycle.get();
  if (!handle) return nullptr;
  const std::shared_ptr<const state::PublishedPluginTools> tools = handle->tool_registrations();
  if (!tools || tools->empty()) return nullptr;
  return plugin_tool_registrations(*tools, handle->instance_manager());
}

}  // namespace ow::daemon::tool_registry

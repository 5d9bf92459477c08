// The tool-registry services a session resume calls, over the real registry build. The resume
// hands in its MCP placeholder handles (servers not yet connected, so they offer no tools).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/session_resume/rebuild_services.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::tool_registry {

class RegistryServices final : public session_resume::ToolRegistryServices {
 public:
  struct Sources {
    std::function<std::vector<FacetTools>()> facet_tools;   // facets in registry order; null: none
    std::function<PluginRegistrations()> plugins;           // the published registrations; null: none
    core::MainSessionSearchSource search;                   // the services tool_search reads
  };
  RegistryServices(std::shared_ptr<state::AppState> state, Sources sources);

  std::string effective_registry_model(const core::ResolvedSelectionV1& selection,
                                       const core::DurableSessionState& state) const override;
  session_resume::ToolRegistryBuild build_tool_registry_with_extensions_report(
      const std::string& model, const std::string& active_facet, const core::DurableSessionState& state,
      const session_resume::McpHandles& mcp) override;
  void remove_disabled_tools(core::ToolMap& registry) const override;
  // Installs the registry in the application state's slot.
  void publish_plugin_registries_direction_aware(const core::ToolMap& registry) override;
  void set_mcp_tool_names(std::vector<std::string> names) override;
  void warn_unresolved_facet_tools(const core::ToolMap& registry) const override;

  std::vector<std::string> mcp_tool_names() const;

 private:
  std::shared_ptr<state::AppState> state_;
  Sources sources_;
  mutable std::mutex mutex_;
  std::vector<std::string> mcp_tool_names_;
};

// The inputs of a build inside the running daemon, for the given model.
RegistryInputs registry_inputs_from_state(const std::shared_ptr<state::AppState>& state, const std::string& model);

}  // namespace ow::daemon::tool_registry

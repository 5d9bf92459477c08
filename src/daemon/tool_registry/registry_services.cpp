#include "daemon/tool_registry/registry_services.hpp"

#include "daemon/tool_registry/plugin_tools.hpp"

#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::tool_registry {

namespace {

// A configured server before the MCP supervisor connects it: no tools yet.
class PlaceholderMcpServer final : public McpServer {
 public:
  explicit PlaceholderMcpServer(McpServerStatus status) : status_(std::move(status)) {}
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names() const override {
    return {};
  }
  McpServerStatus status() const override { return status_; }

 private:
  McpServerStatus status_;
};

McpTransport transport_of(const config::Config& config, const std::string& server) {
  auto it = config.mcp_servers.find(server);
  if (it == config.mcp_servers.end()) return McpTransport::stdio;
  return std::holds_alternative<config::McpServerTransport::Http>(it->second.transport.v) ? McpTransport::http
                                                                                          : McpTransport::stdio;
}

}  // namespace

RegistryInputs registry_inputs_from_state(const std::shared_ptr<state::AppState>& state, const std::string& model) {
  RegistryInputs in;
  in.config = state->models.config.load();
  const auto& models = in.config->config.models;
  if (auto it = models.find(model); it != models.end()) {
    in.model = it->second;
  } else {
    in.model.name = model;
  }
  in.sessions_root = state->identity.sessions_root;
  in.session_id = state->session_id();
  in.session_state = std::shared_ptr<const rt::Locked<core::DurableSessionState>>(state, &state->session.session_state);
  in.app_state = state;
  in.mcp = state->services.mcp_servers.load();
  in.plugins = published_registrations(*state);
  return in;
}

RegistryServices::RegistryServices(std::shared_ptr<state::AppState> state, Sources sources)
    : state_(std::move(state)), sources_(std::move(sources)) {}

std::string RegistryServices::effective_registry_model(const core::ResolvedSelectionV1& selection,
                                                       const core::DurableSessionState&) const {
  return selection.model;
}

session_resume::ToolRegistryBuild RegistryServices::build_tool_registry_with_extensions_report(
    const std::string& model, const std::string&, const core::DurableSessionState&,
    const session_resume::McpHandles& mcp) {
  RegistryInputs in = registry_inputs_from_state(state_, model);
  in.search = sources_.search;
  McpServerMap servers;
  const SharedMcpServers live = state_->services.mcp_servers.load();
  for (const auto& [name, handle] : mcp) {
    if (!handle) continue;
    // A server the daemon already published keeps its adapters and status.
    if (live) {
      if (auto it = live->find(name); it != live->end() && it->second) {
        servers.emplace(name, it->second);
        continue;
      }
    }
    McpServerStatus status;
    status.transport = transport_of(in.config->config, name);
    status.state = handle->state == session_resume::McpHandleState::disabled ? McpServerState::disabled
                                                                             : McpServerState::disconnected;
    servers.emplace(name, std::make_shared<PlaceholderMcpServer>(std::move(status)));
  }
  in.mcp = std::make_shared<const McpServerMap>(std::move(servers));
  if (sources_.plugins) in.plugins = sources_.plugins();
  ToolRegistryBuildReport report = assemble_tool_registry(in);
  session_resume::ToolRegistryBuild out;
  out.registry = std::move(report.tools);
  for (const auto& name : report.plugin_tool_names) out.extensions.push_back(name);
  return out;
}

void RegistryServices::remove_disabled_tools(core::ToolMap& registry) const {
  core::remove_disabled_tools(registry, exposure_config(state_->models.config.load()->config));
}

void RegistryServices::publish_plugin_registries_direction_aware(const core::ToolMap& registry) {
  state_->services.tool_registry.store(registry);
}

void RegistryServices::set_mcp_tool_names(std::vector<std::string> names) {
  // Every loaded facet's tools are resolved again against the published names, on a copy.
  const std::shared_ptr<const services::FacetRegistry> facets = state_->services.facet_registry.load();
  const std::shared_ptr<const config::EffectiveConfig> config = state_->models.config.load();
  if (const auto* loaded = dynamic_cast<const facet_registry::FacetRegistry*>(facets.get()); loaded && config) {
    facet_registry::FacetRegistry next(*loaded);
    next.set_mcp_tool_names(names, *config);
    state_->services.facet_registry.store(
        std::shared_ptr<const services::FacetRegistry>(std::make_shared<const facet_registry::FacetRegistry>(std::move(next))));
  }
  std::lock_guard lock(mutex_);
  mcp_tool_names_ = std::move(names);
}

std::vector<std::string> RegistryServices::mcp_tool_names() const {
  std::lock_guard lock(mutex_);
  return mcp_tool_names_;
}

void RegistryServices::warn_unresolved_facet_tools(const core::ToolMap& registry) const {
  if (!sources_.facet_tools) return;
  const std::vector<FacetTools> facets = sources_.facet_tools();
  tool_registry::warn_unresolved_facet_tools(facets, registry);
}

}  // namespace ow::daemon::tool_registry

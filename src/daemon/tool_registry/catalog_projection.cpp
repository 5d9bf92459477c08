#include "daemon/tool_registry/catalog_projection.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "capability_catalog/projection.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::tool_registry {

namespace {

constexpr std::string_view kCatalogProjectionTarget = "ostrawind_daemon::catalog_projection";

template <class T>
void sort_by_name(std::vector<T>& items) {
  std::ranges::stable_sort(items, {}, &T::name);
}

core::DaemonCatalogSubagentV1 project_subagent(const services::SubagentDefinition& d) {
  core::DaemonCatalogSubagentV1 out;
  out.name = d.name;
  out.description = d.description;
  out.model = d.model;
  return out;
}

core::DaemonCatalogSkillV1 project_skill(const services::SkillDefinition& d) {
  core::DaemonCatalogSkillV1 out;
  out.name = d.name;
  out.description = d.description;
  out.tags = d.tags;
  out.origin = d.skill_file ? core::CatalogSkillOriginKnown::project : core::CatalogSkillOriginKnown::internal;
  out.user_referenceable = true;
  out.model_invocable = !d.disable_model_invocation;
  return out;
}

}  // namespace

rt::Task<ToolDefinitionMap> tool_definitions(std::shared_ptr<const ToolRegistry> registry) {
  ToolDefinitionMap out;
  if (!registry) co_return out;
  for (const auto& [name, tool] : *registry) {
    if (!tool) continue;
    core::ToolDefinition d = co_await tool->definition();
    out.insert_or_assign(name, std::move(d));
  }
  co_return out;
}

FacetAndModelEntries facets_and_models_of(const state::AppState& state) {
  std::vector<capability_catalog::FacetView> views;
  const std::shared_ptr<const services::FacetRegistry> registry = state.services.facet_registry.load();
  // Only the loaded registry can list its facets; a stand-in of tests answers names only.
  if (const auto* loaded = dynamic_cast<const facet_registry::FacetRegistry*>(registry.get())) {
    views.reserve(loaded->size());
    for (const std::string_view name : loaded->list()) views.push_back(facet_registry::facet_view(*loaded->find(name)));
  }
  const std::shared_ptr<const core::CredentialInventory> inventory = state.safety.credential_inventory.load();
  return capability_catalog::project_facets_and_models(state.models.config.load()->config, views, *inventory);
}

std::string_view tool_source_label(std::string_view tool_name) {
  return tool_name.starts_with("mcp__") || tool_name.starts_with("plugin__") ? "extension" : "core";
}

core::DaemonCatalogMcpV1 mcp_catalog_entry(const std::string& server, const McpServerStatus& status) {
  core::DaemonCatalogMcpV1 out;
  out.name = server;
  out.transport = std::string(label(status.transport));
  out.state = std::string(label(status.state));
  // Only a connected server offers tools; a reconnecting or disabled one may still remember its last catalog.
  if (status.state == McpServerState::connected && status.tool_names) out.synthetic_tools = *status.tool_names;
  std::ranges::sort(out.synthetic_tools);
  out.tool_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(out.synthetic_tools.size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

core::DaemonCatalogV1 project_catalog(CatalogProjectionInputs inputs) {
  core::DaemonCatalogV1 out;
  out.version = 1;
  out.daemon_epoch = std::move(inputs.daemon_epoch);
  out.domains = core::all_catalog_domains();
  out.facets = std::move(inputs.facets_and_models.facets);
  out.models = std::move(inputs.facets_and_models.models);
  for (const auto& d : inputs.subagents) out.subagents.push_back(project_subagent(d));
  sort_by_name(out.subagents);
  for (const auto& d : inputs.skills) out.skills.push_back(project_skill(d));
  sort_by_name(out.skills);
  out.extensions = std::move(inputs.extensions);
  sort_by_name(out.extensions);
  out.mcp = std::move(inputs.mcp);
  sort_by_name(out.mcp);
  for (auto& [name, d] : inputs.tools) {
    core::DaemonCatalogToolV1 tool;
    tool.name = name;
    tool.description = std::move(d.description);
    tool.input_schema = std::move(d.input_schema);
    tool.strict = d.strict;
    tool.source = std::string(tool_source_label(name));
    out.tools.push_back(std::move(tool));
  }
  sort_by_name(out.tools);
  return out;
}

rt::Task<PublishedCatalog> publish_catalog_from_state_locked(std::shared_ptr<state::AppState> state,
                                                             std::vector<core::CatalogDomainV1> changed,
                                                             CatalogSources sources) {
  std::shared_ptr<sync::SyncAuthority> authority = state->events.sync_authority;
  OW_CO_TRY(auto baseline, co_await authority->catalog_baseline());

  CatalogProjectionInputs inputs;
  inputs.facets_and_models = sources.facets_and_models ? sources.facets_and_models() : facets_and_models_of(*state);
  inputs.subagents = state->services.subagent_registry.load()->definitions();
  inputs.skills = state->services.skill_registry.load()->definitions();
  if (sources.extensions) inputs.extensions = sources.extensions();
  const SharedMcpServers servers = sources.mcp_servers ? sources.mcp_servers() : state->services.mcp_servers.load();
  if (servers) {
    for (const auto& [name, server] : *servers)
      if (server) inputs.mcp.push_back(mcp_catalog_entry(name, server->status()));
  }
  inputs.tools = co_await tool_definitions(state->services.tool_registry.load());
  inputs.daemon_epoch = authority->epoch();
  core::DaemonCatalogV1 catalog = project_catalog(std::move(inputs));
  // With the baseline's revision an unchanged state projects a catalog equal to the baseline,
  // which the authority then leaves alone.
  catalog.catalog_revision = baseline.catalog_revision;

  std::vector<std::string> domain_names;
  for (const auto& d : changed) domain_names.emplace_back(core::as_str(d));
  auto published = co_await authority->publish_catalog_change(std::move(catalog), std::move(domain_names));
  if (!published) {
    OW_LOG_WARN(kCatalogProjectionTarget, "sync authority unavailable after committed catalog change",
                {"error", published.error().text});
    co_return PublishedCatalog(std::nullopt);
  }
  if (!*published) co_return PublishedCatalog(std::nullopt);

  const core::DaemonCatalogV1& committed = **published;
  core::DaemonEvent event{core::DaemonEvent::DaemonCatalogChanged{committed.daemon_epoch, committed.catalog_revision,
                                                                    std::move(changed)}};
  if (auto sent = state->events.event_sender.try_send(std::move(event)); !sent)
    OW_LOG_WARN(kCatalogProjectionTarget, "failed to emit DaemonCatalogChanged event",
                {"error", sent.error().is_full() ? "no available capacity" : "channel closed"});
  co_return PublishedCatalog(std::move(*published));
}

rt::Task<PublishedCatalog> publish_catalog_from_state(std::shared_ptr<state::AppState> state,
                                                      std::vector<core::CatalogDomainV1> changed,
                                                      CatalogSources sources) {
  auto guard = co_await state->session.catalog_publication_lock.lock();
  co_return co_await publish_catalog_from_state_locked(std::move(state), std::move(changed), std::move(sources));
}

}  // namespace ow::daemon::tool_registry

// The session's capability catalog: one immutable record of facets, models, sub-agents, skills,
// tools, MCP servers and extensions, projected from the current snapshots with every list in a
// fixed order (so two projections of one state are equal), published through the sync
// authority and announced with `daemon_catalog_changed`.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capability_catalog/projection.hpp"
#include "core/catalog/catalog.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tool_registry {

// The facet and model entries, each by name.
using FacetAndModelEntries = capability_catalog::FacetsAndModels;

// The state's loaded facets and its configured models, the facets' texts scrubbed with the
// state's credential inventory.
FacetAndModelEntries facets_and_models_of(const state::AppState& state);

struct CatalogProjectionInputs {
  core::SyncEpochId daemon_epoch;
  FacetAndModelEntries facets_and_models;
  std::vector<services::SubagentDefinition> subagents;
  std::vector<services::SkillDefinition> skills;
  std::vector<core::DaemonCatalogExtensionV1> extensions;
  ToolDefinitionMap tools;   // the registry's definitions
  std::vector<core::DaemonCatalogMcpV1> mcp;
};

core::DaemonCatalogV1 project_catalog(CatalogProjectionInputs inputs);

// Every tool's definition, each awaited in turn on the caller's task.
rt::Task<ToolDefinitionMap> tool_definitions(std::shared_ptr<const ToolRegistry> registry);

// One server's entry from its status: sorted tool names, a saturating count.
core::DaemonCatalogMcpV1 mcp_catalog_entry(const std::string& server, const McpServerStatus& status);

// "core" for built-in tools, "extension" for MCP and plugin tools.
std::string_view tool_source_label(std::string_view tool_name);

// What the publication reads beyond the application state; the owning subsystems fill these in.
struct CatalogSources {
  // null: facets_and_models_of the state
  std::function<FacetAndModelEntries()> facets_and_models;
  std::function<std::vector<core::DaemonCatalogExtensionV1>()> extensions;   // null: none
  std::function<SharedMcpServers()> mcp_servers;   // null: none
};

// The catalog the authority committed (it is now the authority's baseline, and
// `daemon_catalog_changed` announced it); nothing when the catalog equals the baseline or the
// authority could not take it (logged). The error is that of the baseline request, in which
// case nothing was published.
using PublishedCatalog = std::expected<std::optional<core::DaemonCatalogV1>, sync::SyncAuthorityError>;

// The caller holds the state's catalog_publication_lock.
rt::Task<PublishedCatalog> publish_catalog_from_state_locked(std::shared_ptr<state::AppState> state,
                                                             std::vector<core::CatalogDomainV1> changed,
                                                             CatalogSources sources);
// The same, taking catalog_publication_lock around it.
rt::Task<PublishedCatalog> publish_catalog_from_state(std::shared_ptr<state::AppState> state,
                                                      std::vector<core::CatalogDomainV1> changed,
                                                      CatalogSources sources);

}  // namespace ow::daemon::tool_registry

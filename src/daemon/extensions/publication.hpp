// Publishing the session's MCP servers into the model's tool registry. One publication works out
// what changed in the configuration, rebuilds the handle map, the tool registry and the facet
// registry, refuses the lot when it would strand the deferred tool catalog, shuts the retired
// servers down (5 s each at most) and swaps the three slots in an order that never lets a reader
// see a facet naming a dynamic tool the registry lacks. The plugin publication swaps its two
// slots by the same rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "config/mcp_server.hpp"
#include "core/catalog/catalog.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "mcp/server_handle.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::extension_publication {

inline constexpr std::string_view kTarget = "ostrawind_daemon::extensions";
inline constexpr std::chrono::seconds kDrainShutdownBound{5};

// One entry of the change list a publication computes before it takes the lock.
struct McpChange {
  struct UpdateInPlace {
    std::string server;
    mcp::HandleSettings settings;
    std::shared_ptr<mcp::McpServerHandle> existing;
  };
  struct Removed {
    std::string server;
    std::shared_ptr<mcp::McpServerHandle> existing;
  };
  struct Added {
    std::string server;
    std::shared_ptr<mcp::McpServerHandle> placeholder;
  };
  struct Replace {
    std::string server;
    std::shared_ptr<mcp::McpServerHandle> existing;
    std::shared_ptr<mcp::McpServerHandle> placeholder;
  };
  std::variant<UpdateInPlace, Removed, Added, Replace> v;
};

// The published tools, or an empty map before the first publication; never a copy.
inline const core::ToolMap& tools_or_empty(const std::shared_ptr<const core::ToolMap>& tools) {
  static const core::ToolMap empty;
  return tools ? *tools : empty;
}

// The entry a live handle runs with: its live timeout and block list, the rest as it was built.
config::McpServerConfig handle_config(const mcp::McpServerHandle& handle);

enum class ToolNameChange : std::uint8_t { AddedOnly, RemovedOnly, Mixed };
// AddedOnly when every old name is still there (also when nothing changed); RemovedOnly when
// every new name was there before; Mixed otherwise.
ToolNameChange classify_tool_name_change(const core::ToolMap& old_tools, const core::ToolMap& new_tools);

// A copy of `facets` whose plugin tool names are `plugin_tools`; a registry that holds no loaded
// facets is returned as it is.
std::shared_ptr<const services::FacetRegistry> facet_registry_with_dynamic_tool_names(
    const std::shared_ptr<const services::FacetRegistry>& facets, const std::set<std::string>& plugin_tools,
    const config::EffectiveConfig& config);
// The same with the MCP tool names replaced.
std::shared_ptr<const services::FacetRegistry> facet_registry_with_mcp_tool_names(
    const std::shared_ptr<const services::FacetRegistry>& facets, const std::set<std::string>& mcp_tools,
    const config::EffectiveConfig& config);

// What the admission check reads of the session besides the proposal.
struct AdmissionInputs {
  std::string active_facet;
  core::ToolLoading tool_loading = core::ToolLoading{};
  std::shared_ptr<const core::PermissionEvaluator> permissions;
  core::RevealedNames revealed;
  std::shared_ptr<const config::EffectiveConfig> config;
};
AdmissionInputs admission_inputs(const std::shared_ptr<state::AppState>& state);

// None, or the reason the proposed registry would leave the active facet's deferred catalog
// without a usable `tool_search`. No violation when the facet is not in the proposed registry.
rt::Task<std::optional<tool_registry::CatalogReachabilityViolation>> registry_publication_violation(
    std::shared_ptr<const core::ToolMap> tools, std::shared_ptr<const services::FacetRegistry> facets,
    AdmissionInputs inputs, const state::AppState* state);

// The reason's name as the refusal logs it: "ExcludedByFacetDeny", "PermissionDenied",
// "NotRegistered" or "NotExposed".
std::string_view violation_reason_name(const tool_registry::CatalogReachabilityViolation& violation);

// Swaps a rebuilt registry and the matching facet registry into their slots in the safe order.
// No admission check of its own.
void publish_plugin_registries_direction_aware(rt::Snapshot<core::ToolMap>& tool_slot,
                                               rt::Snapshot<services::FacetRegistry>& facet_slot,
                                               std::shared_ptr<const core::ToolMap> new_tools,
                                               const core::ToolMap& old_tools,
                                               const std::set<std::string>& plugin_tools,
                                               const config::EffectiveConfig& config);

// The MCP publication; none when published, else the violation that refused it.
rt::Task<std::optional<tool_registry::CatalogReachabilityViolation>> publish_mcp_change_with_domains(
    std::shared_ptr<state::AppState> state, std::vector<core::CatalogDomainV1> domains);
// With the domains `mcp` and `tools`.
rt::Task<std::optional<tool_registry::CatalogReachabilityViolation>> publish_mcp_change(
    std::shared_ptr<state::AppState> state);
// The same with the outcome discarded, for the connect tasks a publication spawns.
rt::Task<void> publish_mcp_change_boxed(std::shared_ptr<state::AppState> state);

// The registry's view of one handle with `status`.
std::shared_ptr<const tool_registry::McpServer> published_view(const std::shared_ptr<mcp::McpServerHandle>& handle,
                                                                const mcp::ServerStatus& status);
// The registry's view of the handles as they are now: a connected server offers its adapters.
rt::Task<tool_registry::McpServerMap> published_views(std::shared_ptr<const state::McpHandleMap> handles);

// Test seam: how a retired server is shut down (its handle's own shutdown when unset).
void set_retire_for_testing(std::function<rt::Task<void>(std::shared_ptr<mcp::McpServerHandle>)> retire);

// Test seam: called between the swaps of a publication with the name of the slot just swapped.
void set_swap_probe(std::function<void(std::string_view slot)> probe);

}  // namespace ow::daemon::extension_publication

// The plugin tools in the model's tool registry. Before a new plugin set is committed, the
// registry it would give is built on copies and refused when it would strand the deferred tool
// catalog; once the set is committed, the live registry is rebuilt with the published tools and
// swapped in by the same order the MCP publication uses. The caller holds
// `extension_publication_lock` around both.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "rt/task.hpp"

namespace ow::daemon::plugin_lifecycle {

// None, or the refusal's text for the active facet. The facets checked are `staged_facets`
// (the registry the resource dry run staged, holding the new plugin facets), or the live
// registry when none is given.
rt::Task<std::optional<std::string>> plugin_tools_violation(
    std::shared_ptr<state::AppState> app, state::PublishedPluginTools proposed,
    std::shared_ptr<const services::FacetRegistry> staged_facets = nullptr);

// Rebuilds the live registry with the published plugin tools, swaps it and the facet registry in,
// then republishes the client catalog.
rt::Task<void> publish_plugin_tool_registry(std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::plugin_lifecycle

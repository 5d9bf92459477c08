// What a reload's commit asks of the session's extensions once the staged state is live: the
// language servers brought in line with the configuration, the tool registry rebuilt with its
// plugin and MCP tools and published (or refused when it would strand the deferred catalog),
// the plugin pass and the MCP servers published again for the reloaded configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/wire/reload_report.hpp"
#include "daemon/routes/reload/commit.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

// A registry publication: refused when the rebuilt registry leaves the active facet's deferred
// catalog without a usable `tool_search`; the prior registry then stays live.
struct ExtensionPublication {
  std::optional<tool_registry::CatalogReachabilityViolation> refused;
  std::vector<std::string> mcp_core_prefix_collisions;
  std::vector<std::string> plugin_core_prefix_collisions;
  std::vector<std::string> plugin_duplicate_registrations;
};

struct PluginReloadResult {
  bool plugins_changed = false;
  bool plugins_deferred = false;
  std::optional<PluginReloadApprovals> approvals;
};

// The active facet's name, read under its lock.
std::string active_facet_name(const state::AppState& app);

// Retires the language servers whose configuration changed; all of them when `daemon.lsp` is
// off. Returns once the retirements are started.
rt::Task<void> reconcile_lsp_pool(std::shared_ptr<state::AppState> app, std::shared_ptr<const config::EffectiveConfig> config);

// Rebuilds the tool registry for the live configuration, model and facets, with the session's
// plugin and MCP tools, and publishes it unless that would strand the deferred catalog.
// `extension_publication_lock` is held by the caller.
rt::Task<ExtensionPublication> publish_extension_change_inner(std::shared_ptr<state::AppState> app);

// A refusal adds `plugins` with "plugin publication: " and the violation's message; skipped
// registrations add `plugins` alone.
void surface_plugin_publication_failure(const ExtensionPublication& publication, const std::string& facet,
                                        core::ReloadFailures& failed);

// The plugin lifecycle's reload pass.
rt::Task<std::expected<PluginReloadResult, std::string>> reload_plugins(std::shared_ptr<state::AppState> app);

// The MCP servers published for the live configuration and every catalog domain (servers added,
// changed in place, replaced or removed); it takes `extension_publication_lock` itself. Refused
// like the registry publication above.
rt::Task<ExtensionPublication> rebuild_tool_registry(std::shared_ptr<state::AppState> app);

// The violation's message for the active facet, none without a violation.
std::optional<std::string> mcp_refusal_diagnostic(const std::optional<tool_registry::CatalogReachabilityViolation>& violation,
                                                  const std::string& facet);

// The violation's kind as the refusal logs name it.
std::string_view violation_reason(const tool_registry::CatalogReachabilityViolation& violation);

}  // namespace ow::daemon::routes::config_reload

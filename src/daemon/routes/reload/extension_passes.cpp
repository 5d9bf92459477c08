#include "daemon/routes/reload/extension_passes.hpp"

#include "base/log/log.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/registry_services.hpp"
#include "lsp/pool/pool.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

using Violation = tool_registry::CatalogReachabilityViolation;

std::string facet_subject(const std::string& facet) { return "facet `" + facet + "`"; }

// The registry for the live configuration, model and facets, or the refusal that keeps the
// prior one live. Nothing is published.
rt::Task<std::optional<ExtensionPublication>> rebuilt_registry(std::shared_ptr<state::AppState> app,
                                                               std::shared_ptr<const core::ToolMap>& out) {
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const std::string model_name = app->models.active_model.get().model;
  tool_registry::RegistryInputs inputs = tool_registry::registry_inputs_from_state(app, model_name);
  config::ModelConfig governing = inputs.model;
  (void)provider_setup::apply_capability_downgrade(governing, config->config);
  rt::Task<std::expected<tool_registry::ToolRegistryBuildReport, tool_registry::NativeAffordanceError>> building =
      tool_registry::build_tool_registry_with_extensions_report(std::move(inputs));
  auto built = co_await std::move(building);
  if (!built) {
    OW_LOG_WARN(kCommitTarget, "reload: tool registry rebuild failed; prior registry stays live",
                {"error", built.error().display()});
    co_return std::nullopt;
  }
  ExtensionPublication publication;
  publication.mcp_core_prefix_collisions = built->dropped_reserved_mcp;
  publication.plugin_core_prefix_collisions = built->dropped_reserved_plugin;
  publication.plugin_duplicate_registrations = built->skipped_plugin_collisions;
  core::remove_disabled_tools(built->tools, tool_registry::exposure_config(config->config));
  auto tools = std::make_shared<const core::ToolMap>(std::move(built->tools));

  // The active facet's deferred catalog must stay reachable through `tool_search`.
  const std::shared_ptr<const services::FacetRegistry> facets = app->services.facet_registry.load();
  const std::optional<services::FacetDefinition> facet = facets ? facets->get(active_facet_name(*app)) : std::nullopt;
  if (facet) {
    const agent_loop::request::SessionToolExtras extras = agent_loop::request::session_tool_extras(app.get(), *facet, *tools, true);
    rt::Task<tool_registry::ToolDefinitionMap> defining =
        agent_loop::request::exposed_tool_definitions(tools, *facet, extras.extra_tools);
    const tool_registry::ToolDefinitionMap definitions = co_await std::move(defining);
    const tool_registry::FacetToolSelection selection{facet->effective_tools, facet->undeferred_tools};
    const tool_registry::EffectiveToolLists lists =
        tool_registry::effective_tool_lists(selection, extras.extra_tools, extras.extra_undeferred_tools);
    const core::DurableSessionState session = app->session.session_state.get();
    const core::RevealedNames revealed(session.revealed_tools.begin(), session.revealed_tools.end());
    publication.refused = tool_registry::catalog_reachable_violation(lists.allowed, lists.undeferred, governing.tool_loading,
                                                                    tool_registry::exposure_config(config->config),
                                                                    revealed, nullptr, definitions);
  }
  out = std::move(tools);
  co_return publication;
}

}  // namespace

std::string active_facet_name(const state::AppState& app) { return app.session.active_facet.get(); }

std::string_view violation_reason(const Violation& violation) {
  switch (violation.kind) {
    case Violation::Kind::excluded_by_tool_list: return "excluded_by_tool_list";
    case Violation::Kind::denied: return "denied";
    case Violation::Kind::missing: return "missing";
    case Violation::Kind::unexposed: return "unexposed";
  }
  return "unknown";
}

rt::Task<void> reconcile_lsp_pool(std::shared_ptr<state::AppState> app, std::shared_ptr<const config::EffectiveConfig> config) {
  // Only marks and starts retirements: nothing here waits for a server to go.
  std::shared_ptr<lsp::pool::LspPool> pool = app->services.lsp_pool ? app->services.lsp_pool->pool() : nullptr;
  if (!pool || !config) co_return;
  const config::LspConfig* section = config->config.daemon ? &config->config.daemon->lsp : nullptr;
  auto retire = [pool, section, config] {
    lsp_runtime::retire_stale_language_servers(*pool, section);
    return true;
  };
  rt::JoinHandle<bool> retiring = rt::spawn_blocking(std::move(retire), "lsp-reconcile");
  (void)co_await retiring.join();
}

rt::Task<ExtensionPublication> publish_extension_change_inner(std::shared_ptr<state::AppState> app) {
  std::shared_ptr<const core::ToolMap> tools;
  rt::Task<std::optional<ExtensionPublication>> rebuilding = rebuilt_registry(app, tools);
  std::optional<ExtensionPublication> publication = co_await std::move(rebuilding);
  if (!publication) co_return ExtensionPublication{};
  if (!publication->refused && tools) app->services.tool_registry.store(std::move(tools));
  co_return std::move(*publication);
}

void surface_plugin_publication_failure(const ExtensionPublication& publication, const std::string& facet,
                                        core::ReloadFailures& failed) {
  if (publication.refused) {
    failed.fail_with_detail(core::ReloadSubsystem::plugins,
                            "plugin publication: " + publication.refused->error_message(facet_subject(facet)));
    return;
  }
  if (!publication.mcp_core_prefix_collisions.empty() || !publication.plugin_core_prefix_collisions.empty() ||
      !publication.plugin_duplicate_registrations.empty())
    failed.fail(core::ReloadSubsystem::plugins);
}

rt::Task<std::expected<PluginReloadResult, std::string>> reload_plugins(std::shared_ptr<state::AppState>) {
  // The session's plugin lifecycle loads no plugin yet: the pass finds nothing to change and
  // nothing to ask.
  co_return PluginReloadResult{};
}

rt::Task<ExtensionPublication> rebuild_tool_registry(std::shared_ptr<state::AppState> app) {
  rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
  // No MCP server is connected yet, so the MCP registry is what it was; its catalog domains are
  // published again, which announces nothing when they did not change.
  std::vector<core::CatalogDomainV1> domains{core::CatalogDomainV1(core::CatalogDomainKnown::mcp),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::tools)};
  rt::Task<tool_registry::PublishedCatalog> catalog =
      tool_registry::publish_catalog_from_state(app, std::move(domains), tool_registry::CatalogSources{});
  (void)co_await std::move(catalog);
  co_return ExtensionPublication{};
}

std::optional<std::string> mcp_refusal_diagnostic(const std::optional<Violation>& violation, const std::string& facet) {
  if (!violation) return std::nullopt;
  return violation->error_message(facet_subject(facet));
}

}  // namespace ow::daemon::routes::config_reload

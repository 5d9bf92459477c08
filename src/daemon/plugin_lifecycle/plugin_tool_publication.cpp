#include "daemon/plugin_lifecycle/plugin_tool_publication.hpp"

#include <set>

#include "base/log/log.hpp"
#include "core/catalog/catalog.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/plugin_tools.hpp"
#include "daemon/tool_registry/registry_services.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

constexpr std::string_view kToolPublicationTarget = "ostrawind_daemon::plugin_lifecycle";

using BuildResult = std::expected<tool_registry::ToolRegistryBuildReport, tool_registry::NativeAffordanceError>;

// The registry for the live configuration, model, MCP servers and facets with `plugins`.
rt::Task<BuildResult> build_registry_with(std::shared_ptr<state::AppState> app, tool_registry::PluginRegistrations plugins) {
  tool_registry::RegistryInputs inputs =
      tool_registry::registry_inputs_from_state(app, app->models.active_model.get().model);
  inputs.plugins = std::move(plugins);
  const auto config = inputs.config;
  rt::Task<BuildResult> building = tool_registry::build_tool_registry_with_extensions_report(std::move(inputs));
  BuildResult built = co_await std::move(building);
  if (built) core::remove_disabled_tools(built->tools, tool_registry::exposure_config(config->config));
  co_return built;
}

std::shared_ptr<state::PluginLifecycleHandle> lifecycle_of(const state::AppState& app) {
  return app.services.plugin_lifecycle.get();
}

}  // namespace

rt::Task<std::optional<std::string>> plugin_tools_violation(std::shared_ptr<state::AppState> app,
                                                            state::PublishedPluginTools proposed,
                                                            std::shared_ptr<const services::FacetRegistry> staged_facets) {
  auto handle = lifecycle_of(*app);
  tool_registry::PluginRegistrations registrations =
      tool_registry::plugin_tool_registrations(proposed, handle ? handle->instance_manager() : nullptr);
  rt::Task<BuildResult> building = build_registry_with(app, std::move(registrations));
  BuildResult built = co_await std::move(building);
  if (!built) co_return built.error().display();
  const auto config = app->models.config.load();
  auto tools = std::make_shared<const core::ToolMap>(std::move(built->tools));
  const std::set<std::string> plugin_names(built->plugin_tool_names.begin(), built->plugin_tool_names.end());
  if (!staged_facets) staged_facets = app->services.facet_registry.load();
  auto facets = extension_publication::facet_registry_with_dynamic_tool_names(std::move(staged_facets), plugin_names,
                                                                               *config);
  extension_publication::AdmissionInputs admission = extension_publication::admission_inputs(app);
  const std::string facet = admission.active_facet;
  rt::Task<std::optional<tool_registry::CatalogReachabilityViolation>> admitting =
      extension_publication::registry_publication_violation(tools, facets, std::move(admission), app.get());
  const std::optional<tool_registry::CatalogReachabilityViolation> violation = co_await std::move(admitting);
  if (!violation) co_return std::nullopt;
  const std::string text = violation->error_message("facet `" + facet + "`");
  OW_LOG_ERROR(kToolPublicationTarget, "plugin tool publication would strand the deferred catalog; prior tools stay live",
               {"diagnostic", text}, {"reason", std::string(extension_publication::violation_reason_name(*violation))},
               {"deferred_catalog_count", static_cast<std::uint64_t>(violation->deferred_count)});
  co_return text;
}

rt::Task<void> publish_plugin_tool_registry(std::shared_ptr<state::AppState> app) {
  rt::Task<BuildResult> building = build_registry_with(app, tool_registry::published_registrations(*app));
  BuildResult built = co_await std::move(building);
  if (!built) {
    OW_LOG_ERROR(kToolPublicationTarget, "plugin tool registry could not be rebuilt; prior registry stays live",
                 {"error", built.error().display()});
    co_return;
  }
  if (!built->skipped_plugin_collisions.empty() || !built->dropped_reserved_plugin.empty())
    OW_LOG_WARN(kToolPublicationTarget, "plugin tool registrations skipped: the name is taken",
                {"count", static_cast<std::uint64_t>(built->skipped_plugin_collisions.size())});
  const auto config = app->models.config.load();
  const std::shared_ptr<const core::ToolMap> old_tools = app->services.tool_registry.load();
  const std::set<std::string> plugin_names(built->plugin_tool_names.begin(), built->plugin_tool_names.end());
  auto new_tools = std::make_shared<const core::ToolMap>(std::move(built->tools));
  extension_publication::publish_plugin_registries_direction_aware(
      app->services.tool_registry, app->services.facet_registry, new_tools, extension_publication::tools_or_empty(old_tools),
      plugin_names, *config);
  std::vector<core::CatalogDomainV1> domains{core::CatalogDomainV1(core::CatalogDomainKnown::skills),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::facets),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::subagents),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::tools)};
  rt::Task<tool_registry::PublishedCatalog> catalog =
      tool_registry::publish_catalog_from_state(app, std::move(domains), tool_registry::CatalogSources{});
  (void)co_await std::move(catalog);
}

}  // namespace ow::daemon::plugin_lifecycle

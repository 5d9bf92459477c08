#include "daemon/routes/reload/commit.hpp"

#include <algorithm>
#include <functional>

#include "base/log/log.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/routes/permission_monitor.hpp"
#include "daemon/routes/reload/outcome.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

void warn_unresolved_tools_of_live_facets(const state::AppState& app) {
  const auto registry = std::dynamic_pointer_cast<const facet_registry::FacetRegistry>(app.services.facet_registry.load());
  if (!registry) return;
  std::vector<tool_registry::FacetTools> facets;
  for (const std::string& name : registry->facet_names()) {
    if (const services::FacetDefinition* facet = registry->find(name)) facets.push_back({name, facet->tools});
  }
  const std::shared_ptr<const core::ToolMap> tools = app.services.tool_registry.load();
  tool_registry::warn_unresolved_facet_tools(facets, *tools);
}

}  // namespace

rt::Task<ReloadCommitOutcome> commit_reload(ReloadStagedState staged, std::vector<core::ProviderNoticeInfo> discovery_notices,
                                            std::shared_ptr<state::AppState> app) {
  ReloadCommitOutcome outcome;
  core::ReloadResponse& response = outcome.response;
  response.facets_changed = staged.facets_changed;
  response.hooks_changed = staged.hooks_changed;
  response.permissions_changed = staged.permissions_changed;
  response.subagents_changed = staged.subagents_changed;
  response.skills_changed = staged.skills_changed;
  response.permission_monitor_changed = staged.permission_monitor_changed;
  core::ReloadFailures failed = staged.failed;
  const bool carries_configuration = staged.effective_config.has_value();
  // Health reset before publication: every web search service benched so far is tried again.
  if (app->services.web) app->services.web->clear_benched_search();
  std::map<std::string, config::McpServerConfig> previous_mcp_servers = staged.previous_mcp_servers;

  // The monitor switch the commit announces, from the live monitor to the staged one.
  std::optional<core::DaemonEvent> monitor_switch_event;
  if (staged.permission_monitor)
    monitor_switch_event =
        routes::permission_monitor_switch_event(*app->permission_state.permission_monitor->load(), *staged.permission_monitor,
                                                std::nullopt);
  std::function<void()> ask_project_hooks = std::move(staged.ask_project_hooks);
  std::vector<core::ExposurePlanDiscontinuityTrace> pending_discontinuities = std::move(staged.pending_discontinuities);
  // A new configuration, facets or skills change what the catalog lists.
  const bool republish_tools = staged.effective_config.has_value() || staged.facet_registry != nullptr ||
                               staged.skills_changed || staged.model_selection_restaged;

  bool published = false;
  {
    rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
    rt::Task<std::expected<void, std::string>> guarded = commit_staged_with_publication_guard(std::move(staged), app);
    auto result = co_await std::move(guarded);
    if (!result) {
      OW_LOG_WARN(kCommitTarget, "reload: model routing reconciliation/publication failed", {"error", result.error()});
      failed.fail_with_detail(core::ReloadSubsystem::active_model, "model routing reconciliation: " + result.error());
    } else {
      published = true;
      outcome.config_committed = carries_configuration;
      for (core::ExposurePlanDiscontinuityTrace& trace : pending_discontinuities)
        app->session.exposure_ledger.arm_exposure_discontinuity(std::move(trace));
      emit_permission_monitor_switch_event(*app, std::move(monitor_switch_event));
    }
  }
  // A project hooks file whose bytes are not approved is asked about again, now that the
  // global-only dispatcher is live.
  if (published && ask_project_hooks) ask_project_hooks();
  if (published) {
    app->session.load_warnings.with(
        [&](state::LoadWarnings& warnings) { warnings.provider_notices = std::move(discovery_notices); });
  }

  if (published && republish_tools) {
    rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
    rt::Task<tool_registry::PublishedCatalog> catalog =
        tool_registry::publish_catalog_from_state(app, core::all_catalog_domains(), tool_registry::CatalogSources{});
    (void)co_await std::move(catalog);
  }

  // The plugin step: the installed packages against the live configuration. Packages without
  // a valid approval are handed back, to be asked about once the reload has answered.
  if (published) {
    rt::Task<std::expected<plugin_lifecycle::ReloadResult, std::string>> plugin_step =
        plugin_lifecycle::reload_plugins(plugin_lifecycle::reload_pass_context(app));
    auto plugins = co_await std::move(plugin_step);
    if (!plugins) {
      OW_LOG_WARN(kCommitTarget, "reload: plugin pass failed", {"error", plugins.error()});
      failed.fail_with_detail(core::ReloadSubsystem::plugins, plugins.error());
    } else {
      response.plugins_changed = plugins->changed;
      response.plugins_deferred = plugins->plugins_deferred;
      if (!plugins->deferred.empty()) outcome.plugin_approvals = PluginReloadApprovals{std::move(plugins->deferred)};
    }
  }

  const std::shared_ptr<const config::EffectiveConfig> live = app->models.config.load();
  response.mcp_servers_changed = !mcp_server_maps_equivalent(previous_mcp_servers, live->config.mcp_servers);

  // The cursor a client resumes from after the reload.
  if (const std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority) {
    rt::Task<std::expected<core::DaemonCatalogV1, sync::SyncAuthorityError>> baseline = authority->catalog_baseline();
    auto answered = co_await std::move(baseline);
    if (answered) {
      response.resulting_cursor = answered->catalog_revision;
      response.target_revision = answered->catalog_revision;
    }
  }

  app->session.request_overhead->set(std::nullopt);
  warn_unresolved_tools_of_live_facets(*app);
  app->invalidate_cache_hit_state();
  if (app->services.file_catalog_cache) app->services.file_catalog_cache->invalidate();

  failed.write_to(response);
  co_return outcome;
}

}  // namespace ow::daemon::routes::config_reload

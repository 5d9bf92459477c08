#include "daemon/routes/reload/commit.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/log/log.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/routes/permission_monitor.hpp"
#include "daemon/routes/reload/context_refresh.hpp"
#include "daemon/routes/reload/extension_passes.hpp"
#include "daemon/routes/reload/outcome.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

constexpr std::string_view kAgentsMdChainLatchKey = "builtin.agents_md.chain";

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

class LiveStateApplier final : public history_callers::SessionStateApplier {
 public:
  explicit LiveStateApplier(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp now) override {
    state_->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, delta, now); });
  }

 private:
  std::shared_ptr<state::AppState> state_;
};

// The turn loop shows the AGENTS.md chain again only when its latch no longer matches: a
// reload that changed the context files clears it, so the next request carries the new text.
rt::Task<void> rearm_agents_md_chain(std::shared_ptr<state::AppState> app) {
  const std::string key(kAgentsMdChainLatchKey);
  const bool latched = app->session.session_state.with(
      [&](const core::DurableSessionState& s) { return s.session_scratch.contains(key); });
  if (!latched) co_return;
  core::StateDelta delta{core::StateDelta::ScratchWrite{core::ScratchPad::session, key, boost::json::string("reloaded")}};
  history::HistoryTx tx = history::HistoryTx::for_state(app);
  std::shared_ptr<history_callers::SessionStateApplier> applier = std::make_shared<LiveStateApplier>(app);
  rt::Task<bool> persisting = history_callers::persist_agents_md_hit_ledger(std::move(tx), std::move(applier), std::move(delta));
  (void)co_await std::move(persisting);
}

}  // namespace

CommitPasses default_commit_passes() {
  CommitPasses passes;
  passes.publish = commit_staged_with_publication_guard;
  passes.reload_plugins = reload_plugins;
  passes.rebuild_mcp = rebuild_tool_registry;
  return passes;
}

rt::Task<ReloadCommitOutcome> commit_reload(ReloadStagedState staged, std::vector<core::ProviderNoticeInfo> discovery_notices,
                                            std::shared_ptr<state::AppState> app) {
  rt::Task<ReloadCommitOutcome> committing =
      commit_reload_with(std::move(staged), std::move(discovery_notices), std::move(app), default_commit_passes());
  co_return co_await std::move(committing);
}

rt::Task<ReloadCommitOutcome> commit_reload_with(ReloadStagedState staged,
                                                 std::vector<core::ProviderNoticeInfo> discovery_notices,
                                                 std::shared_ptr<state::AppState> app, CommitPasses passes) {
  const auto started = std::chrono::steady_clock::now();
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
  std::map<std::string, config::McpServerConfig> previous_mcp_servers = staged.previous_mcp_servers;

  // The project context for the new configuration, into the staged record.
  rt::Task<ContextRefresh> refreshing = refresh_context_before_commit(staged, app);
  ContextRefresh refresh = co_await std::move(refreshing);
  response.context_files_reloaded = refresh.context_files_reloaded;
  // A new configuration, facets, skills or model change what the registry and catalog list.
  const bool republish_tools = staged.effective_config.has_value() || staged.facet_registry != nullptr ||
                               staged.skills_changed || staged.model_selection_restaged;

  std::function<void()> ask_project_hooks = std::move(staged.ask_project_hooks);
  std::vector<core::ExposurePlanDiscontinuityTrace> pending_discontinuities = std::move(staged.pending_discontinuities);

  bool published = false;
  {
    rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
    rt::Task<std::expected<void, std::string>> guarded = passes.publish(std::move(staged), app);
    auto result = co_await std::move(guarded);
    if (!result) {
      OW_LOG_WARN(kCommitTarget, "reload: model routing reconciliation/publication failed", {"error", result.error()});
      failed.fail_with_detail(core::ReloadSubsystem::active_model, "model routing reconciliation: " + result.error());
    } else {
      published = true;
      outcome.config_committed = carries_configuration;
      for (core::ExposurePlanDiscontinuityTrace& trace : pending_discontinuities)
        app->session.exposure_ledger.arm_exposure_discontinuity(std::move(trace));
      emit_permission_monitor_switch_event(*app, std::move(refresh.monitor_switch_event));
      // Every file of the installed AGENTS.md context is a hit, in path order.
      const std::map<std::filesystem::path, state::LoadedAgentsMd> installed = app->agents_md.loaded_agents_md.get();
      for (const auto& [path, file] : installed) {
        rt::Task<bool> recording = agents_ledger::record_agents_md_hit_with_read(app, path, file.dedup, file, true, false);
        (void)co_await std::move(recording);
      }
      if (refresh.context_files_reloaded) {
        rt::Task<void> rearming = rearm_agents_md_chain(app);
        co_await std::move(rearming);
      }
    }
  }
  // A project hooks file whose bytes are not approved is asked about again, now that the
  // global-only dispatcher is live.
  if (published && ask_project_hooks) ask_project_hooks();
  if (published) {
    app->session.load_warnings.with(
        [&](state::LoadWarnings& warnings) { warnings.provider_notices = std::move(discovery_notices); });
    rt::Task<void> reconciling = reconcile_lsp_pool(app, app->models.config.load());
    co_await std::move(reconciling);
  }

  if (published && republish_tools) {
    rt::MutexGuard<std::monostate> publication = co_await app->session.extension_publication_lock.lock();
    rt::Task<ExtensionPublication> publishing = publish_extension_change_inner(app);
    const ExtensionPublication registry = co_await std::move(publishing);
    const std::string facet = active_facet_name(*app);
    surface_plugin_publication_failure(registry, facet, failed);
    if (registry.refused)
      OW_LOG_ERROR(kCommitTarget, "OW-1586: reload plugin registry publication refused; prior plugin/tool registry stays live",
                   {"diagnostic", registry.refused->error_message("facet `" + facet + "`")},
                   {"reason", std::string(violation_reason(*registry.refused))},
                   {"deferred_catalog_count", registry.refused->deferred_count});
    rt::Task<tool_registry::PublishedCatalog> catalog =
        tool_registry::publish_catalog_from_state(app, core::all_catalog_domains(), tool_registry::CatalogSources{});
    (void)co_await std::move(catalog);
  }

  // The plugin pass, also when nothing was published.
  rt::Task<std::expected<PluginReloadResult, std::string>> reloading_plugins = passes.reload_plugins(app);
  auto plugins = co_await std::move(reloading_plugins);
  if (!plugins) {
    OW_LOG_WARN(kCommitTarget, "reload: plugin lifecycle pass failed", {"error", plugins.error()});
    failed.fail_with_detail(core::ReloadSubsystem::plugins, "plugin reload: " + plugins.error());
    response.plugins_changed = false;
    response.plugins_deferred = false;
  } else {
    response.plugins_changed = plugins->plugins_changed;
    response.plugins_deferred = plugins->plugins_deferred;
    outcome.plugin_approvals = std::move(plugins->approvals);
  }

  // MCP.
  const std::shared_ptr<const config::EffectiveConfig> live = app->models.config.load();
  response.mcp_servers_changed = !mcp_server_maps_equivalent(previous_mcp_servers, live->config.mcp_servers);
  rt::Task<ExtensionPublication> rebuilding_mcp = passes.rebuild_mcp(app);
  const ExtensionPublication mcp = co_await std::move(rebuilding_mcp);
  if (mcp.refused) {
    const std::optional<std::string> diagnostic = mcp_refusal_diagnostic(mcp.refused, active_facet_name(*app));
    OW_LOG_WARN(kCommitTarget, "OW-1586: reload MCP publication refused; prior MCP registry stays live",
                {"diagnostic", diagnostic.value_or("")}, {"reason", std::string(violation_reason(*mcp.refused))},
                {"deferred_catalog_count", mcp.refused->deferred_count});
  }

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
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  OW_LOG_DEBUG(kCommitTarget, "reload commit finished", {"elapsed_us", static_cast<std::uint64_t>(elapsed.count())},
               {"agents_md_loads", refresh.agents_md_loads});
  co_return outcome;
}

}  // namespace ow::daemon::routes::config_reload

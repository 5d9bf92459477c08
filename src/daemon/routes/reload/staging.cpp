// The one step of a reload commit that changes durable state and swaps the staged state in:
// the model route is reconciled against the staged model groups (and persisted when it
// changed), then every staged component replaces its live slot under the write side of
// `runtime_publication_lock`.
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "daemon/state/plugin_hook_executor.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "config/daemon.hpp"
#include "daemon/cache_warming/warm_command.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/plugin_lifecycle/plugin_resource_publication.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/state/web_clients.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

using model_routing::RouteStateV1;

std::vector<std::string> selectors_of(const core::ResolvedRouteV1& route) {
  std::vector<std::string> selectors;
  selectors.reserve(route.candidates.size());
  for (const auto& candidate : route.candidates) selectors.push_back(candidate.selector);
  return selectors;
}

config::DaemonLogLevel log_level_of(const config::Config& config) {
  return config.daemon ? config.daemon->log_level : config::DaemonLogLevel::info;
}

void swap_configuration(const config::EffectiveConfig& next, state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> previous = app.models.config.load();
  const config::DaemonLogLevel old_level = log_level_of(previous->config);
  const config::DaemonLogLevel new_level = log_level_of(next.config);
  // The web clients keep their previous selves when the new settings cannot build them.
  if (app.services.web) state::rebuild_web_clients(*app.services.web, next.config);
  // Warming follows the new settings; without dynamic catalogs they come from the configuration alone.
  if (app.services.cache_warming) {
    cache_warming::CacheWarmingRuntimeConfig warming = cache_warming::CacheWarmingRuntimeConfig::from_effective(next);
    app.services.cache_warming->handle().send(warming.config_changed());
    app.services.cache_warming->publish(std::move(warming));
  }
  app.models.config.store(std::make_shared<const config::EffectiveConfig>(next));
  if (old_level == new_level) return;
  const std::string old_text(config::daemon_log_level_text(old_level));
  const std::string new_text(config::daemon_log_level_text(new_level));
  OW_LOG_INFO(kStagingTarget, "reload log level changed", {"event", "reload.log_level_changed"}, {"old_level", old_text},
              {"new_level", new_text});
  auto updated = update_log_level(static_cast<base::log::Level>(new_level));
  if (!updated)
    OW_LOG_WARN(kStagingTarget, "reload could not update log level; keeping current filter",
                {"err", updated.error().display()}, {"old_level", old_text}, {"new_level", new_text});
}

// A plugin pass that published while the reload staged: its generation goes onto the staged
// registries instead (they drop the one carried at staging). When it does not publish there,
// the live registries, which hold it, stay.
void carry_newer_plugin_resources(ReloadStagedState& staged, state::AppState& app) {
  if (!staged.carried_plugin_resources) return;
  if (plugin_lifecycle::carried_generation_is_live(app, *staged.carried_plugin_resources)) return;
  std::shared_ptr<const config::EffectiveConfig> config =
      staged.effective_config ? std::make_shared<const config::EffectiveConfig>(*staged.effective_config)
                              : app.models.config.load();
  auto carried = plugin_lifecycle::carry_plugin_resources(
      app, {staged.skill_registry, staged.facet_registry, staged.subagent_registry, std::move(config)});
  if (!carried) {
    OW_LOG_ERROR(kStagingTarget,
                 "reload: plugin definitions published during the reload do not publish onto the rediscovered "
                 "registries; keeping the existing skill, facet and subagent registries",
                 {"reason", plugin_resources::apply_error_reason(carried.error())});
    staged.skill_registry.reset();
    staged.facet_registry.reset();
    staged.subagent_registry.reset();
    staged.carried_plugin_resources.reset();
    return;
  }
  staged.skill_registry = carried->skills;
  staged.facet_registry = carried->facets;
  staged.subagent_registry = carried->subagents;
  staged.carried_plugin_resources = std::make_shared<const plugin_lifecycle::CarriedPluginResources>(std::move(*carried));
}

}  // namespace

void commit_to_locked(ReloadStagedState staged, state::AppState& app, RoutePublication publication) {
  // The plugin generation the registries carry, then the registries.
  if (staged.carried_plugin_resources && (staged.skill_registry || staged.facet_registry || staged.subagent_registry))
    plugin_lifecycle::adopt_carried_plugin_resources(app, *staged.carried_plugin_resources);
  if (staged.facet_registry) app.services.facet_registry.store(std::move(staged.facet_registry));
  if (staged.subagent_registry) app.services.subagent_registry.store(std::move(staged.subagent_registry));
  if (staged.skill_registry) {
    app.services.skill_registry.store(std::move(staged.skill_registry));
    app.session.load_warnings.with(
        [&](state::LoadWarnings& warnings) { warnings.skill_load_warnings = std::move(staged.invalid_skills); });
  }
  if (staged.hook_event_registry && staged.hook_dispatcher) {
    app.services.hook_event_registry.store(std::move(staged.hook_event_registry));
    app.services.hook_dispatcher.set(state::with_plugin_hooks(app, staged.hook_dispatcher));
  }
  if (staged.permission_snapshot && staged.permission_state) {
    app.permission_state.permission_store->set(std::move(*staged.permission_snapshot));
    app.publish_permission_state(std::move(*staged.permission_state));
    app.permission_state.permission_monitor_revision->send_modify([](std::uint64_t& revision) { ++revision; });
  }
  if (staged.permission_monitor) app.permission_state.permission_monitor->store(std::move(*staged.permission_monitor));
  if (staged.provider_map)
    app.models.providers.store(std::make_shared<const state::ProviderMap>(std::move(*staged.provider_map)));
  if (publication.kind == RoutePublication::Kind::replace_route)
    app.provider_runtime.active_route->set(std::move(publication.route_state));
  if (publication.kind != RoutePublication::Kind::no_route_change && publication.catalog)
    app.models.routing_catalog.store(std::shared_ptr<const services::ModelRoutingCatalog>(publication.catalog));
  if (staged.effective_config) swap_configuration(*staged.effective_config, app);
  if (staged.model_selection_restaged) app.models.active_model.set(std::move(staged.model_selection));
  if (staged.project_vars) app.session.project_vars.store(std::move(*staged.project_vars));
  if (staged.agents_md_map) {
    app.agents_md.loaded_agents_md.set(std::move(*staged.agents_md_map));
    if (staged.agents_md_loaded_set) app.agents_md.loaded_set->set(std::move(*staged.agents_md_loaded_set));
  }
}

rt::Task<std::expected<void, std::string>> prepare_model_route_publication(ReloadStagedState staged,
                                                                         std::shared_ptr<state::AppState> app) {
  RoutePublication publication;
  if (staged.model_groups) {
    const auto live = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
    const std::uint64_t current = live->generation();
    const std::uint64_t generation = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
    auto catalog = std::make_shared<const model_routing::ModelRoutingCatalog>(*staged.model_groups, generation);
    publication.catalog = catalog;
    publication.kind = RoutePublication::Kind::keep_route;
    std::optional<RouteStateV1> route = app->provider_runtime.active_route->get();
    if (route) {
      const core::SelectionRoutingSnapshotV1& snapshot = route->snapshot_ref();
      core::SelectionTargetV1 target = snapshot.route.target;
      std::vector<std::string> candidates;
      if (auto routed = catalog->route_for_target(target)) {
        candidates = selectors_of(*routed);
      } else {
        candidates.push_back(snapshot.current_selector);
      }
      const RouteStateV1 before = *route;
      auto reconciled = route->reconcile_with_reason(std::move(target), std::move(candidates), generation,
                                                     std::string("reload_reconciliation"));
      if (!reconciled) {
        OW_LOG_WARN(kStagingTarget, "reload: route reconciliation failed; retaining current route",
                    {"error", reconciled.error().display()});
      } else {
        if (!(*route == before)) {
          std::vector<core::Message> record;
          record.push_back(core::Message{core::Message::ModelRoutingV1{route->snapshot(), base::now_utc()}});
          const history::HistoryTx tx = history::HistoryTx::for_state(app);
          auto appended = co_await tx.append(std::move(record));
          if (!appended) co_return std::unexpected(appended.error().display());
        }
        publication.kind = RoutePublication::Kind::replace_route;
        publication.route_state = std::move(*route);
      }
    }
  }
  carry_newer_plugin_resources(staged, *app);
  {
    std::unique_lock publishing(app->events.runtime_publication_lock);
    commit_to_locked(std::move(staged), *app, std::move(publication));
  }
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<void, std::string>> commit_staged_with_publication_guard(ReloadStagedState staged,
                                                                              std::shared_ptr<state::AppState> app) {
  const bool portable_committed = staged.portable_transition_committed;
  std::exception_ptr escaped;
  try {
    rt::Task<std::expected<void, std::string>> publication = prepare_model_route_publication(std::move(staged), app);
    co_return co_await std::move(publication);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (portable_committed) {
    app->latch_durable_state_inconsistent();
    OW_LOG_ERROR(kStagingTarget,
                 "reload publication panicked after a durable portable transition; dispatch latched closed until restart "
                 "(restart recovery restores the committed selection)");
  }
  std::rethrow_exception(escaped);
}

}  // namespace ow::daemon::routes::config_reload

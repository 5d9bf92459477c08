#include "daemon/plugin_lifecycle/plugin_resource_publication.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"

namespace ow::daemon::plugin_lifecycle {

namespace pr = plugin_resources;

std::shared_ptr<pr::PluginResourceCoordinator> resource_coordinator(state::AppState& app,
                                                                    state::PluginLifecycleHandle& handle) {
  if (auto existing = handle.resource_coordinator()) return existing;
  auto made = std::make_shared<pr::PluginResourceCoordinator>(pr::PluginResourceRegistries{
      &app.services.skill_registry, &app.services.facet_registry, &app.services.subagent_registry, &app.models.config});
  handle.set_resource_coordinator(made);
  return made;
}

namespace {

void publish_names(state::PluginLifecycleHandle& handle, const pr::PluginResourceGenerationV1& generation) {
  state::PluginLifecycleHandle::PublishedResourceNames names;
  for (const auto& [name, skill] : generation.skills) names.skills.push_back(name);
  for (const auto& [name, facet] : generation.facets) names.facets.push_back(name);
  for (const auto& [name, subagent] : generation.subagents) names.subagents.push_back(name);
  handle.publish_resource_names(std::move(names));
}

}  // namespace

std::expected<std::shared_ptr<const services::FacetRegistry>, std::string> check_plugin_resources(
    state::AppState& app, state::PluginLifecycleHandle& handle,
    const std::vector<extensions::PluginResourceSnapshot>& snapshots) {
  const auto live = resource_coordinator(app, handle);
  const std::unique_ptr<pr::PluginResourceCoordinator> staging = pr::PluginResourceCoordinator::staging_copy_of(*live);
  auto applied = staging->apply_snapshots_with_routes(snapshots, app.models.config.load()->model_group_routes);
  if (!applied) return std::unexpected(pr::apply_error_reason(applied.error()));
  return staging->registries().facets->load();
}

std::expected<pr::PluginResourceCoordinator::Saved, std::string> publish_plugin_resources(
    state::AppState& app, state::PluginLifecycleHandle& handle,
    const std::vector<extensions::PluginResourceSnapshot>& snapshots) {
  const auto live = resource_coordinator(app, handle);
  pr::PluginResourceCoordinator::Saved saved = live->save();
  auto applied = live->apply_snapshots_with_routes(snapshots, app.models.config.load()->model_group_routes);
  if (!applied) {
    const std::string reason = pr::apply_error_reason(applied.error());
    OW_LOG_ERROR(kPluginLifecycleTarget, "plugin resource publication failed; prior runtime remains active",
                 {"reason", reason});
    return std::unexpected(reason);
  }
  publish_names(handle, *applied->generation);
  return saved;
}

void restore_plugin_resources(state::AppState& app, state::PluginLifecycleHandle& handle,
                              pr::PluginResourceCoordinator::Saved saved,
                              std::vector<extensions::PluginResourceSnapshot> previous) {
  const auto live = resource_coordinator(app, handle);
  auto applied = live->apply_snapshots_with_routes(std::move(previous), app.models.config.load()->model_group_routes);
  if (applied) {
    publish_names(handle, *applied->generation);
    return;
  }
  OW_LOG_ERROR(kPluginLifecycleTarget,
               "plugin resources of the serving plugins could not be published again; previous registries restored",
               {"reason", pr::apply_error_reason(applied.error())});
  const std::shared_ptr<const pr::PluginResourceGenerationV1> generation = saved.generation;
  live->restore(std::move(saved));
  if (generation) publish_names(handle, *generation);
}

namespace {

std::shared_ptr<state::PluginLifecycleHandle> resource_lifecycle_of(const state::AppState& app) {
  return app.services.plugin_lifecycle.get();
}

}  // namespace

std::expected<CarriedPluginResources, pr::PluginResourceApplyError> carry_plugin_resources(
    state::AppState& app, pr::PluginResourceCoordinator::Bases rediscovered) {
  CarriedPluginResources out;
  out.skills = rediscovered.skills;
  out.facets = rediscovered.facets;
  out.subagents = rediscovered.subagents;
  const auto handle = resource_lifecycle_of(app);
  const auto live = handle ? handle->resource_coordinator() : nullptr;
  if (!live) return out;
  out.based_on = live->generation();
  if (!rediscovered.skills && !rediscovered.facets && !rediscovered.subagents) return out;
  if (!rediscovered.config) rediscovered.config = app.models.config.load();
  const std::shared_ptr<const config::EffectiveConfig> config = rediscovered.config;
  const std::unique_ptr<pr::PluginResourceCoordinator> staging =
      pr::PluginResourceCoordinator::staging_copy_of(*live, std::move(rediscovered));
  auto applied = OW_TRY(staging->apply_snapshots_with_routes(live->generation_snapshots(), config->model_group_routes));
  out.generation = applied.generation;
  const pr::PluginResourceRegistries& published = staging->registries();
  if (out.skills) out.skills = published.skills->load();
  if (out.facets) out.facets = published.facets->load();
  if (out.subagents) out.subagents = published.subagents->load();
  return out;
}

bool carried_generation_is_live(state::AppState& app, const CarriedPluginResources& carried) {
  const auto handle = resource_lifecycle_of(app);
  const auto live = handle ? handle->resource_coordinator() : nullptr;
  return (live ? live->generation() : nullptr) == carried.based_on;
}

void adopt_carried_plugin_resources(state::AppState& app, const CarriedPluginResources& carried) {
  if (!carried.generation) return;
  const auto handle = resource_lifecycle_of(app);
  const auto live = handle ? handle->resource_coordinator() : nullptr;
  if (!live) return;
  live->adopt_generation(carried.generation);
  publish_names(*handle, *carried.generation);
}

}  // namespace ow::daemon::plugin_lifecycle

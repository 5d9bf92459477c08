// The resource half of the publication step: the plugins' skills, facets and sub-agents are
// checked on private copies of the registries first, then published into the live ones, and
// taken back when the commit that follows fails.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "daemon/plugin_resources/coordinator.hpp"
#include "extensions/plugin_instance_manager.hpp"

namespace ow::daemon::state {
class AppState;
class PluginLifecycleHandle;
}

namespace ow::daemon::plugin_lifecycle {

// The handle's coordinator over the daemon's registries, made on first use.
std::shared_ptr<plugin_resources::PluginResourceCoordinator> resource_coordinator(state::AppState& app,
                                                                                  state::PluginLifecycleHandle& handle);

// The facet registry the set would give (the staged copy, holding the new plugin facets), or
// the reason it would not publish; nothing live is touched.
std::expected<std::shared_ptr<const services::FacetRegistry>, std::string> check_plugin_resources(
    state::AppState& app, state::PluginLifecycleHandle& handle,
    const std::vector<extensions::PluginResourceSnapshot>& snapshots);

// What the live publication replaced, or the reason it published nothing.
std::expected<plugin_resources::PluginResourceCoordinator::Saved, std::string> publish_plugin_resources(
    state::AppState& app, state::PluginLifecycleHandle& handle,
    const std::vector<extensions::PluginResourceSnapshot>& snapshots);

// After a failed commit: the resources of the instances that keep serving go back in.
void restore_plugin_resources(state::AppState& app, state::PluginLifecycleHandle& handle,
                              plugin_resources::PluginResourceCoordinator::Saved saved,
                              std::vector<extensions::PluginResourceSnapshot> previous);

// Registries a configuration reload rediscovered, with the current plugin generation's skills,
// facets and sub-agents published onto them, so the plugin definitions survive the swap.
struct CarriedPluginResources {
  // The live generation this was made from; none before any plugin publication.
  std::shared_ptr<const plugin_resources::PluginResourceGenerationV1> based_on;
  // The generation published onto the registries below; none when there was nothing to carry.
  std::shared_ptr<const plugin_resources::PluginResourceGenerationV1> generation;
  // The rediscovered registries given, carrying the plugin definitions (null stays null).
  std::shared_ptr<const services::SkillRegistry> skills;
  std::shared_ptr<const services::FacetRegistry> facets;
  std::shared_ptr<const services::SubagentRegistry> subagents;
};

// Publishes the live coordinator's current generation onto `rediscovered` (registries left
// null are read from the live ones and stay null) under the configuration the reload leaves in
// effect. Touches nothing live; the error is the reason the definitions do not publish there.
std::expected<CarriedPluginResources, plugin_resources::PluginResourceApplyError> carry_plugin_resources(
    state::AppState& app, plugin_resources::PluginResourceCoordinator::Bases rediscovered);

// Whether `carried` was made from the generation that is live now.
bool carried_generation_is_live(state::AppState& app, const CarriedPluginResources& carried);

// Once the carried registries are live: the live coordinator takes their generation.
void adopt_carried_plugin_resources(state::AppState& app, const CarriedPluginResources& carried);

}  // namespace ow::daemon::plugin_lifecycle

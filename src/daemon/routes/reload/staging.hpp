// A configuration reload's staged state: every runtime component rebuilt beside the live one from
// the re-read configuration, each either a replacement or absent (the live value stays), with
// what failed on the way. Staging (`stage_reload`, execute.cpp) builds it; the commit swaps it
// in through the guarded route publication and `commit_to_locked` (staging.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "config/mcp_server.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/wire/reload_report.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/task.hpp"

namespace ow::daemon::plugin_lifecycle {
struct CarriedPluginResources;
}

namespace ow::daemon::routes::config_reload {

inline constexpr std::string_view kExecuteTarget = "ostrawind_daemon::routes::reload::execute";
inline constexpr std::string_view kStagingTarget = "ostrawind_daemon::routes::reload::staging";
inline constexpr std::string_view kCommitTarget = "ostrawind_daemon::routes::reload::commit";

using ModelGroupRoutes = rl::ordered_map<core::ModelGroupName, core::ResolvedRouteV1>;

// The configuration as a reload re-read it.
struct ReloadedConfig {
  config::EffectiveConfig effective;
  std::optional<ModelGroupRoutes> model_groups;   // absent when the configuration routes no group
};

struct ReloadStagedState {
  // The new configuration generation; absent keeps the committed one (never present again
  // once dropped during staging).
  std::optional<config::EffectiveConfig> effective_config;
  // The configuration in effect after the reload: a copy of `effective_config` when present,
  // else the live pointer.
  std::shared_ptr<const config::EffectiveConfig> config;
  std::optional<ModelGroupRoutes> model_groups;
  std::map<std::string, config::McpServerConfig> previous_mcp_servers;
  std::optional<state::ProviderMap> provider_map;

  // Re-discovered definitions; absent keeps the live registry.
  std::shared_ptr<const services::SkillRegistry> skill_registry;
  std::vector<core::SkillLoadWarningInfo> invalid_skills;   // with `skill_registry`
  std::shared_ptr<const services::FacetRegistry> facet_registry;
  std::shared_ptr<const services::SubagentRegistry> subagent_registry;
  // The plugin generation published onto the three above (they carry its skills, facets and
  // sub-agents); the commit publishes again when a plugin pass replaced it meanwhile.
  std::shared_ptr<const plugin_lifecycle::CarriedPluginResources> carried_plugin_resources;

  // Reloaded hooks: both present or both absent. `ask_project_hooks`, when set, asks again
  // about a project hooks file whose bytes are not approved once the global-only dispatcher
  // staged here is live.
  std::shared_ptr<const hooks::EventRegistry> hook_event_registry;
  std::shared_ptr<hooks::HookDispatcher> hook_dispatcher;
  std::function<void()> ask_project_hooks;

  // The permission rules re-read from disk: both present or both absent.
  std::optional<permissions::PermissionStoreSnapshot> permission_snapshot;
  std::optional<permissions::PublishedPermissionState> permission_state;
  // Absent keeps the live monitor.
  std::optional<core::PermissionMonitor> permission_monitor;

  // The session's model after the reload; written to the live slot only when restaged.
  core::ResolvedSelectionV1 model_selection;
  // Exposure discontinuities the commit arms, in order, once a spice change is published.
  std::vector<core::ExposurePlanDiscontinuityTrace> pending_discontinuities;

  // The project context the commit re-read before publication; the swap installs both.
  std::optional<std::vector<std::pair<std::string, std::string>>> project_vars;
  std::optional<std::map<std::filesystem::path, state::LoadedAgentsMd>> agents_md_map;
  // The reload loader's set (canonical path to content key), with `agents_md_map`.
  std::optional<std::map<std::filesystem::path, std::string>> agents_md_loaded_set;

  core::ReloadFailures failed;   // `failed` and `failed_details` of the answer

  bool config_committed = false;   // set by the commit only
  bool facets_changed = false;
  bool subagents_changed = false;
  bool hooks_changed = false;
  bool permissions_changed = false;
  bool permission_monitor_changed = false;
  bool skills_changed = false;
  bool model_selection_restaged = false;
  bool portable_transition_committed = false;

  // Drops the new generation: the later steps run against the live configuration.
  void discard_new_generation() {
    effective_config.reset();
    provider_map.reset();
  }
  // Drops every policy-bearing candidate validated against the new configuration.
  void drop_policy_candidates() {
    facets_changed = false;
    subagents_changed = false;
    permissions_changed = false;
    facet_registry.reset();
    subagent_registry.reset();
    permission_snapshot.reset();
    permission_state.reset();
  }
};

// The failure of a configuration re-read, as the subsystem it is reported under (and its
// detail, for a model-group validation failure).
struct ReadFailureClass {
  core::ReloadSubsystem subsystem = core::ReloadSubsystem::permissions;
  bool monitor_config_error = false;
  std::optional<std::string> detail;
};
ReadFailureClass classify_config_error(const config::Error& error);

// Spice level of a configuration: `daemon.spice_level`, 1 without a daemon block.
std::uint8_t spice_level_of(const config::Config& config);

// Builds the staged state from the re-read result beside the live state; never fails as a
// whole (every failure is inside the record).
rt::Task<ReloadStagedState> stage_reload(std::expected<ReloadedConfig, config::Error> reread,
                                         std::shared_ptr<state::AppState> app);

// What the swap does with the model route and the routing catalog.
struct RoutePublication {
  enum class Kind { no_route_change, keep_route, replace_route };
  Kind kind = Kind::no_route_change;
  std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog;   // with keep and replace
  std::optional<model_routing::RouteStateV1> route_state;              // with replace
};

// Moves every staged component into the live state; the caller holds the write side of
// `runtime_publication_lock`. Never waits, never fails.
void commit_to_locked(ReloadStagedState staged, state::AppState& app, RoutePublication publication);

// Reconciles and persists the model route against the staged model groups, then swaps the
// staged state in. The error is the history append's: nothing was applied.
rt::Task<std::expected<void, std::string>> prepare_model_route_publication(ReloadStagedState staged,
                                                                         std::shared_ptr<state::AppState> app);

// The same under a guard that re-raises an escaping exception, latching the session first when
// staging had committed a durable portable transition.
rt::Task<std::expected<void, std::string>> commit_staged_with_publication_guard(ReloadStagedState staged,
                                                                              std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::routes::config_reload

// The small decisions of the daemon's start-up that the later phases, the reload routes and the
// exec command share: where global configuration lives, the start-up
// hooks, the start-up facet, the extra definition directories, the permission monitor of a
// mode and the first model selection of a fresh launch.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/startup/startup_error.hpp"

namespace ow::daemon {

// The given directory, else the configuration root, else none.
std::optional<std::filesystem::path> resolve_effective_global_config_dir(
    const std::optional<std::filesystem::path>& global_config);

struct StartupHooks {
  std::shared_ptr<hooks::HookDispatcher> dispatcher;
  hooks::EventRegistry registry;
};
inline constexpr std::string_view kProjectHooksUnavailable = "project hooks are not available in this build yet";

// A project's `hooks.json` must not run unasked: until launches approve project hooks, one in
// any of the project's configuration directories (or one that cannot be looked at) refuses the
// start with kProjectHooksUnavailable and the file's path.
std::optional<std::string> refuse_project_hooks(const std::vector<std::filesystem::path>& project_config_dirs);

// The hooks of the global `hooks.json` in `global` (none without a directory), after the
// project refusal above; the error's display text on failure.
std::expected<StartupHooks, std::string> load_global_hooks(
    const std::optional<std::filesystem::path>& global, const std::filesystem::path& project_root,
    const std::vector<std::filesystem::path>& project_config_dirs);

// The start-up hooks, or HooksLoad with the loader's or the refusal's text. The project's
// directories are its `.ostrawind` and the explicit project configuration directory.
std::expected<StartupHooks, DaemonStartupError> load_startup_hooks(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& global,
    const std::optional<std::filesystem::path>& project_config_dir = std::nullopt);

// One line per configured MCP server (in name order), until the MCP client is built.
std::vector<std::string> unavailable_mcp_server_lines(const config::Config& config);

// The explicit start-up facet, else the configured default, else "execute".
std::string startup_facet_seed_for_fresh_session(const std::optional<std::string>& startup_facet,
                                                 const std::optional<std::string>& configured_default);
// The requested facet when it is "execute" or registered, otherwise "execute".
std::string startup_gated_default(const std::optional<std::string>& requested,
                                  const std::vector<std::string>& registered);

// A facet the start-up switch may choose, with where it came from ("explicit-request",
// "registered-seed", "config-default" or "execute-fallback").
struct StartupFacetCandidate {
  std::string facet;
  std::string_view source;
  friend bool operator==(const StartupFacetCandidate&, const StartupFacetCandidate&) = default;
};
// The requested facet, the registered seed, the gated configured default, then "execute", each
// name once; `registered` says whether the facet registry holds a name.
std::vector<StartupFacetCandidate> startup_facet_candidates(const std::string& requested,
                                                            const std::optional<std::string>& seed,
                                                            const std::optional<std::string>& configured_default,
                                                            const std::vector<std::string>& registered);

struct ExtraDirs {
  std::vector<std::filesystem::path> skills;
  std::vector<std::filesystem::path> facets;
  std::vector<std::filesystem::path> subagents;
  friend bool operator==(const ExtraDirs&, const ExtraDirs&) = default;
};
// The configuration's `daemon.discovery` lists, then the session's own, per kind.
ExtraDirs session_extra_dirs(const config::Config& config, const ExtraDirs& session);
// What a fresh session records: the lists when the launcher supplied the session identifier,
// otherwise nothing.
ExtraDirs persisted_extra_dirs(bool session_id_supplied, const ExtraDirs& lists);

struct LaunchSelection {
  core::ResolvedSelectionV1 selection;
  std::string model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<model_routing::RouteStateV1> route;
};
// The model: `startup_model`, else the facet pin, else `default_model`; the effort: the explicit
// one, else the selector's own when it carries options in parentheses, else the model tier's.
std::expected<LaunchSelection, DaemonStartupError> resolve_fresh_launch_selection(
    const config::Config& config, const model_routing::ModelRoutingCatalog& catalog,
    const std::optional<std::string>& facet_model_pin, const std::optional<std::string>& startup_model,
    const std::optional<core::ReasoningEffort>& startup_reasoning_effort);

// Resolved once per process from PATH.
std::filesystem::path resolved_process_bash_path();

}  // namespace ow::daemon

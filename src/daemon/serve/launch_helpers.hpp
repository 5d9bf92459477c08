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
#include "launch_approvals/launch_approvals.hpp"

namespace ow::daemon {

// The given directory, else the configuration root, else none.
std::optional<std::filesystem::path> resolve_effective_global_config_dir(
    const std::optional<std::filesystem::path>& global_config);

// A project hooks file that is not approved for its current bytes: its layer is held aside
// (hook points see the global hooks only) until the developer answers `question`.
struct ProjectHooksApproval {
  std::filesystem::path file;
  std::string name;     // the file's path relative to the project
  std::string digest;   // of the bytes the layer was loaded from
  std::string question;
  std::shared_ptr<hooks::HookDispatcher> combined;
  std::shared_ptr<hooks::HookDispatcher> project_only;
  std::optional<ow::launch_approvals::LaunchApprovalStore> store;
};

struct StartupHooks {
  std::shared_ptr<hooks::HookDispatcher> dispatcher;
  hooks::EventRegistry registry;
  std::optional<ProjectHooksApproval> pending_approval;
};

// The project's hooks file: in the explicit project configuration directory when there is
// one, else in the project's `.ostrawind`.
std::filesystem::path project_hooks_file(const std::filesystem::path& project_root,
                                         const std::optional<std::filesystem::path>& project_config_dir);

// Both layers of the hooks files, loaded first so that a broken file fails whatever is
// approved. A project layer approved for its bytes in the store under `approvals_config_dir`
// (none: nothing is approved) is combined with the global one; otherwise the global layer
// alone is the dispatcher and the project layer waits in `pending_approval`. The error's
// display text on failure.
std::expected<StartupHooks, std::string> load_hooks_with_approvals(
    const std::optional<std::filesystem::path>& global, const std::filesystem::path& project_root,
    const std::filesystem::path& project_file, const std::optional<std::filesystem::path>& approvals_config_dir);

// For a run that cannot ask: an unapproved project layer fails it closed with this text and the
// file's path (its pre-tool hooks may be policy).
std::string unapproved_project_hooks_text(const std::filesystem::path& file);
std::expected<StartupHooks, std::string> load_headless_hooks(
    const std::optional<std::filesystem::path>& global, const std::filesystem::path& project_root,
    const std::filesystem::path& project_file, const std::optional<std::filesystem::path>& approvals_config_dir);

// The start-up hooks, or HooksLoad with the loader's text.
std::expected<StartupHooks, DaemonStartupError> load_startup_hooks(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& global,
    const std::optional<std::filesystem::path>& project_config_dir = std::nullopt);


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

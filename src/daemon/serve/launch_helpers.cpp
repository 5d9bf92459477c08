#include "daemon/serve/launch_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"

#include "config/inference.hpp"
#include "core/ids/directories.hpp"
#include "daemon/hooks/hook_loader.hpp"
#include "daemon/launch_approvals/project_hooks_question.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/shell_process/screening.hpp"

namespace ow::daemon {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_effective_global_config_dir(const std::optional<fs::path>& global_config) {
  if (global_config) return global_config;
  auto root = core::config_root();
  if (!root) return std::nullopt;
  return *root;
}

fs::path project_hooks_file(const fs::path& project_root, const std::optional<fs::path>& project_config_dir) {
  return (project_config_dir ? *project_config_dir : project_root / ".ostrawind") / "hooks.json";
}

namespace {

constexpr std::string_view kHooksApprovalTarget = "ostrawind_daemon::serve::project_hooks";

std::string relative_name(const fs::path& project_root, const fs::path& file) {
  const fs::path relative = file.lexically_relative(project_root);
  if (relative.empty() || *relative.begin() == "..") return file.string();
  return relative.generic_string();
}

}  // namespace

std::expected<StartupHooks, std::string> load_hooks_with_approvals(const std::optional<fs::path>& global,
                                                                   const fs::path& project_root,
                                                                   const fs::path& project_file,
                                                                   const std::optional<fs::path>& approvals_config_dir) {
  hooks::EventRegistry registry = hooks::EventRegistry::builtin();
  auto layers =
      hooks::load_hook_layers(global ? std::optional(*global / "hooks.json") : std::nullopt, project_file, registry);
  if (!layers) return std::unexpected(layers.error().display());
  // A project file that adds and removes nothing has nothing to approve.
  if (layers->project_only->entries().empty() &&
      layers->combined->entries().size() == layers->global_only->entries().size())
    return StartupHooks{std::move(layers->combined), std::move(registry), std::nullopt};

  // The loader read the same file a moment ago; the approval is of the bytes read here.
  std::ifstream in(project_file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected("I/O error: cannot read " + project_file.string());
  ProjectHooksApproval approval;
  approval.file = project_file;
  approval.name = relative_name(project_root, project_file);
  approval.digest = ow::launch_approvals::launch_digest(bytes.str());
  if (approvals_config_dir) {
    auto store = ow::launch_approvals::LaunchApprovalStore::for_project(*approvals_config_dir, project_root);
    if (store) {
      approval.store = std::move(*store);
    } else {
      OW_LOG_WARN(kHooksApprovalTarget, "launch approvals store unavailable", {"error", store.error().display()});
    }
  }
  if (approval.store) {
    const ow::launch_approvals::CheckResult checked =
        approval.store->check(ow::launch_approvals::kProjectHooksKind, approval.name, approval.digest);
    if (checked.approved()) return StartupHooks{std::move(layers->combined), std::move(registry), std::nullopt};
    if (checked.status == ow::launch_approvals::CheckStatus::store_unreadable)
      OW_LOG_WARN(kHooksApprovalTarget, "launch approvals store unreadable; project hooks count as not approved",
                  {"error", checked.error});
  }
  approval.question = daemon::launch_approvals::project_hooks_question(project_file, layers->project_only->entries());
  approval.combined = std::move(layers->combined);
  approval.project_only = std::move(layers->project_only);
  return StartupHooks{std::move(layers->global_only), std::move(registry), std::move(approval)};
}

std::string unapproved_project_hooks_text(const fs::path& file) {
  return "project hooks in " + file.string() + " are not approved; start `ostrawind` in this project and approve them";
}

std::expected<StartupHooks, std::string> load_headless_hooks(const std::optional<fs::path>& global,
                                                             const fs::path& project_root, const fs::path& project_file,
                                                             const std::optional<fs::path>& approvals_config_dir) {
  auto loaded = load_hooks_with_approvals(global, project_root, project_file, approvals_config_dir);
  if (!loaded) return loaded;
  if (loaded->pending_approval) return std::unexpected(unapproved_project_hooks_text(loaded->pending_approval->file));
  return loaded;
}

std::expected<StartupHooks, DaemonStartupError> load_startup_hooks(const fs::path& project_root,
                                                                   const std::optional<fs::path>& global,
                                                                   const std::optional<fs::path>& project_config_dir) {
  auto loaded = load_hooks_with_approvals(global, project_root, project_hooks_file(project_root, project_config_dir),
                                          resolve_effective_global_config_dir(global));
  if (!loaded) return std::unexpected(DaemonStartupError{DaemonStartupError::HooksLoad{std::move(loaded.error())}});
  return std::move(*loaded);
}

std::string startup_facet_seed_for_fresh_session(const std::optional<std::string>& startup_facet,
                                                 const std::optional<std::string>& configured_default) {
  if (startup_facet) return *startup_facet;
  if (configured_default) return *configured_default;
  return "execute";
}

std::string startup_gated_default(const std::optional<std::string>& requested,
                                  const std::vector<std::string>& registered) {
  if (!requested) return "execute";
  if (*requested == "execute") return *requested;
  if (std::find(registered.begin(), registered.end(), *requested) != registered.end()) return *requested;
  return "execute";
}

std::vector<StartupFacetCandidate> startup_facet_candidates(const std::string& requested,
                                                            const std::optional<std::string>& seed,
                                                            const std::optional<std::string>& configured_default,
                                                            const std::vector<std::string>& registered) {
  std::vector<StartupFacetCandidate> out{{requested, "explicit-request"}};
  auto add = [&out](const std::string& name, std::string_view source) {
    if (std::ranges::none_of(out, [&](const StartupFacetCandidate& c) { return c.facet == name; }))
      out.push_back({name, source});
  };
  if (seed) add(*seed, "registered-seed");
  const std::string gated = startup_gated_default(configured_default, registered);
  add(gated, configured_default && gated == *configured_default ? "config-default" : "execute-fallback");
  add("execute", "execute-fallback");
  return out;
}

ExtraDirs session_extra_dirs(const config::Config& config, const ExtraDirs& session) {
  ExtraDirs out;
  if (config.daemon && config.daemon->discovery) {
    const config::DiscoveryConfig& d = *config.daemon->discovery;
    out = ExtraDirs{d.extra_skills_dirs, d.extra_facets_dirs, d.extra_subagents_dirs};
  }
  out.skills.insert(out.skills.end(), session.skills.begin(), session.skills.end());
  out.facets.insert(out.facets.end(), session.facets.begin(), session.facets.end());
  out.subagents.insert(out.subagents.end(), session.subagents.begin(), session.subagents.end());
  return out;
}

ExtraDirs persisted_extra_dirs(bool session_id_supplied, const ExtraDirs& lists) {
  if (!session_id_supplied) return {};
  return lists;
}

std::expected<LaunchSelection, DaemonStartupError> resolve_fresh_launch_selection(
    const config::Config& config, const model_routing::ModelRoutingCatalog& catalog,
    const std::optional<std::string>& facet_model_pin, const std::optional<std::string>& startup_model,
    const std::optional<core::ReasoningEffort>& startup_reasoning_effort) {
  using E = DaemonStartupError;
  // Resolution works on its own copy of the catalog.
  const model_routing::ModelRoutingCatalog snapshot = catalog;
  const std::string text = startup_model ? *startup_model : facet_model_pin ? *facet_model_pin : config.default_model;
  auto resolved = model_routing::resolve_consumer_selection(snapshot, config, text);
  if (!resolved)
    return std::unexpected(E{E::ConfigResolution{"startup model selection '" + text + "': " + resolved.error()}});
  std::optional<core::ReasoningEffort> effort;
  if (startup_reasoning_effort) {
    effort = startup_reasoning_effort;
  } else if (text.find('(') != std::string::npos) {
    effort = resolved->model.reasoning_effort;
  } else {
    effort = config::tier_effort_for_model(config, resolved->model.name);
  }
  auto validated = config::resolve_reasoning_effort_for_model(resolved->model.model, effort);
  if (!validated) return std::unexpected(E{E::ConfigResolution{"startup reasoning effort: " + validated.error()}});
  LaunchSelection out;
  out.selection = resolved->model.resolved_selection(config.default_request_option_assignments);
  out.selection.reasoning_effort = *validated;
  out.model = resolved->model.name;
  out.reasoning_effort = *validated;
  out.route = std::move(resolved->route);
  return out;
}

fs::path resolved_process_bash_path() { return shell_process::resolve_bash_path_from_process_env(); }

}  // namespace ow::daemon

#include "daemon/routes/reload/extension_passes.hpp"

#include <map>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "base/try.hpp"
#include "daemon/plugin_lifecycle/plugin_pass.hpp"
#include "daemon/routes/reload/plugin_approvals.hpp"

#include "base/log/log.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/registry_services.hpp"
#include "lsp/pool/pool.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

using Violation = tool_registry::CatalogReachabilityViolation;

std::string facet_subject(const std::string& facet) { return "facet `" + facet + "`"; }

// The registry for the live configuration, model and facets, or the refusal that keeps the
// prior one live. Nothing is published.
rt::Task<std::optional<ExtensionPublication>> rebuilt_registry(std::shared_ptr<state::AppState> app,
                                                               std::shared_ptr<const core::ToolMap>& out,
                                                               std::set<std::string>& plugin_tools) {
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const std::string model_name = app->models.active_model.get().model;
  tool_registry::RegistryInputs inputs = tool_registry::registry_inputs_from_state(app, model_name);
  config::ModelConfig governing = inputs.model;
  (void)provider_setup::apply_capability_downgrade(governing, config->config);
  rt::Task<std::expected<tool_registry::ToolRegistryBuildReport, tool_registry::NativeAffordanceError>> building =
      tool_registry::build_tool_registry_with_extensions_report(std::move(inputs));
  auto built = co_await std::move(building);
  if (!built) {
    OW_LOG_WARN(kCommitTarget, "reload: tool registry rebuild failed; prior registry stays live",
                {"error", built.error().display()});
    co_return std::nullopt;
  }
  ExtensionPublication publication;
  publication.mcp_core_prefix_collisions = built->dropped_reserved_mcp;
  publication.plugin_core_prefix_collisions = built->dropped_reserved_plugin;
  publication.plugin_duplicate_registrations = built->skipped_plugin_collisions;
  core::remove_disabled_tools(built->tools, tool_registry::exposure_config(config->config));
  plugin_tools.clear();
  for (const std::string& name : built->plugin_tool_names)
    if (built->tools.contains(name)) plugin_tools.insert(name);
  auto tools = std::make_shared<const core::ToolMap>(std::move(built->tools));

  // The active facet's deferred catalog must stay reachable through `tool_search`.
  const std::shared_ptr<const services::FacetRegistry> facets = app->services.facet_registry.load();
  const std::optional<services::FacetDefinition> facet = facets ? facets->get(active_facet_name(*app)) : std::nullopt;
  if (facet) {
    const agent_loop::request::SessionToolExtras extras = agent_loop::request::session_tool_extras(app.get(), *facet, *tools, true);
    rt::Task<tool_registry::ToolDefinitionMap> defining =
        agent_loop::request::exposed_tool_definitions(tools, *facet, extras.extra_tools);
    const tool_registry::ToolDefinitionMap definitions = co_await std::move(defining);
    const tool_registry::FacetToolSelection selection{facet->effective_tools, facet->undeferred_tools};
    const tool_registry::EffectiveToolLists lists =
        tool_registry::effective_tool_lists(selection, extras.extra_tools, extras.extra_undeferred_tools);
    const core::DurableSessionState session = app->session.session_state.get();
    const core::RevealedNames revealed(session.revealed_tools.begin(), session.revealed_tools.end());
    publication.refused = tool_registry::catalog_reachable_violation(lists.allowed, lists.undeferred, governing.tool_loading,
                                                                    tool_registry::exposure_config(config->config),
                                                                    revealed, nullptr, definitions);
  }
  out = std::move(tools);
  co_return publication;
}

}  // namespace

std::string active_facet_name(const state::AppState& app) { return app.session.active_facet.get(); }

std::string_view violation_reason(const Violation& violation) {
  switch (violation.kind) {
    case Violation::Kind::excluded_by_tool_list: return "excluded_by_tool_list";
    case Violation::Kind::denied: return "denied";
    case Violation::Kind::missing: return "missing";
    case Violation::Kind::unexposed: return "unexposed";
  }
  return "unknown";
}

rt::Task<void> reconcile_lsp_pool(std::shared_ptr<state::AppState> app, std::shared_ptr<const config::EffectiveConfig> config) {
  // Only marks and starts retirements: nothing here waits for a server to go.
  std::shared_ptr<lsp::pool::LspPool> pool = app->services.lsp_pool ? app->services.lsp_pool->pool() : nullptr;
  if (!pool || !config) co_return;
  const config::LspConfig* section = config->config.daemon ? &config->config.daemon->lsp : nullptr;
  auto retire = [pool, section, config] {
    lsp_runtime::retire_stale_language_servers(*pool, section);
    return true;
  };
  rt::JoinHandle<bool> retiring = rt::spawn_blocking(std::move(retire), "lsp-reconcile");
  (void)co_await retiring.join();
}

rt::Task<ExtensionPublication> publish_extension_change_inner(std::shared_ptr<state::AppState> app) {
  std::shared_ptr<const core::ToolMap> tools;
  std::set<std::string> plugin_tools;
  rt::Task<std::optional<ExtensionPublication>> rebuilding = rebuilt_registry(app, tools, plugin_tools);
  std::optional<ExtensionPublication> publication = co_await std::move(rebuilding);
  if (!publication) co_return ExtensionPublication{};
  if (!publication->refused && tools) {
    const std::shared_ptr<const core::ToolMap> old = app->services.tool_registry.load();
    extension_publication::publish_plugin_registries_direction_aware(app->services.tool_registry, app->services.facet_registry,
                                                          std::move(tools), extension_publication::tools_or_empty(old), plugin_tools,
                                                          *app->models.config.load());
  }
  co_return std::move(*publication);
}

void surface_plugin_publication_failure(const ExtensionPublication& publication, const std::string& facet,
                                        core::ReloadFailures& failed) {
  if (publication.refused) {
    failed.fail_with_detail(core::ReloadSubsystem::plugins,
                            "plugin publication: " + publication.refused->error_message(facet_subject(facet)));
    return;
  }
  if (!publication.mcp_core_prefix_collisions.empty() || !publication.plugin_core_prefix_collisions.empty() ||
      !publication.plugin_duplicate_registrations.empty())
    failed.fail(core::ReloadSubsystem::plugins);
}

namespace {

// The plugin lifecycle behind a reload's approvals: each request names a candidate the reload's
// pass kept aside, asked for and then published by a fresh pass.
class DaemonPluginApprovals final : public PluginApprovalLifecycle {
 public:
  explicit DaemonPluginApprovals(std::weak_ptr<state::AppState> app) : app_(std::move(app)) {}

  // The request that asks for `candidate` later.
  PluginApprovalRequest hold(plugin_lifecycle::VerifiedCandidate candidate) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_;
    PluginApprovalRequest request{candidate.name.as_str(), boost::json::object{{"candidate", id}}};
    held_.emplace(id, std::move(candidate));
    return request;
  }

  std::expected<std::filesystem::path, std::string> resolve_plugin_approvals_path(
      const std::filesystem::path& project) const override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("the daemon is shutting down"));
    plugin_lifecycle::PluginPassContext ctx = plugin_lifecycle::reload_pass_context(app);
    ctx.project_dir = project;
    return plugin_lifecycle::resolve_approvals_path(ctx);
  }

  rt::Task<std::optional<PluginApprovalAnswer>> run_approval_interrogative(PluginApprovalRequest request,
                                                                          std::shared_ptr<state::AppState> app,
                                                                          std::filesystem::path approvals) override {
    std::optional<plugin_lifecycle::VerifiedCandidate> candidate = take(request.detail);
    if (!candidate) co_return std::nullopt;
    rt::Task<std::optional<plugin_lifecycle::VerifiedCandidate>> asking =
        plugin_lifecycle::approval_prompt(plugin_lifecycle::reload_pass_context(app), std::move(approvals),
                                          std::move(*candidate));
    std::optional<plugin_lifecycle::VerifiedCandidate> granted = co_await std::move(asking);
    if (!granted) co_return std::nullopt;
    co_return PluginApprovalAnswer{std::move(request.plugin), std::move(request.detail)};
  }

  rt::Task<std::expected<void, std::optional<std::string>>> discover_and_gate(PluginApprovalAnswer) override {
    auto app = app_.lock();
    if (!app) co_return std::unexpected(std::optional<std::string>());
    rt::Task<std::optional<plugin_lifecycle::PassOutcome>> passing = plugin_lifecycle::pass_impl(
        plugin_lifecycle::reload_pass_context(app), plugin_lifecycle::PassMode::defer, plugin_lifecycle::CommitWait::wait);
    std::optional<plugin_lifecycle::PassOutcome> outcome = co_await std::move(passing);
    if (outcome && outcome->error) co_return std::unexpected(std::optional<std::string>(*outcome->error));
    co_return std::expected<void, std::optional<std::string>>{};
  }

  bool emit_load_failed(const std::string& message) override {
    auto app = app_.lock();
    if (!app) return false;
    return plugin_lifecycle::emit_load_failed(plugin_lifecycle::reload_pass_context(app), std::nullopt,
                                              core::PluginLoadFailureStageKnown::pass, message);
  }

 private:
  std::optional<plugin_lifecycle::VerifiedCandidate> take(const boost::json::value& detail) {
    const auto* object = detail.if_object();
    const auto* id = object ? object->if_contains("candidate") : nullptr;
    if (!id || !id->is_uint64()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = held_.find(id->as_uint64());
    if (it == held_.end()) return std::nullopt;
    plugin_lifecycle::VerifiedCandidate candidate = std::move(it->second);
    held_.erase(it);
    return candidate;
  }

  std::weak_ptr<state::AppState> app_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, plugin_lifecycle::VerifiedCandidate> held_;
};

std::shared_ptr<DaemonPluginApprovals> daemon_plugin_approvals(const std::shared_ptr<state::AppState>& app) {
  static std::mutex mutex;
  static std::shared_ptr<DaemonPluginApprovals> installed;
  std::lock_guard lock(mutex);
  if (!installed) {
    installed = std::make_shared<DaemonPluginApprovals>(app);
    install_plugin_approval_lifecycle(installed);
  }
  return installed;
}

}  // namespace

rt::Task<std::expected<PluginReloadResult, std::string>> reload_plugins(std::shared_ptr<state::AppState> app) {
  rt::Task<std::expected<plugin_lifecycle::ReloadResult, std::string>> passing =
      plugin_lifecycle::reload_plugins(plugin_lifecycle::reload_pass_context(app));
  OW_CO_TRY(plugin_lifecycle::ReloadResult reloaded, co_await std::move(passing));
  PluginReloadResult result{reloaded.changed, reloaded.plugins_deferred, std::nullopt};
  if (!reloaded.deferred.empty()) {
    std::shared_ptr<DaemonPluginApprovals> approvals = daemon_plugin_approvals(app);
    PluginReloadApprovals requests;
    for (plugin_lifecycle::VerifiedCandidate& candidate : reloaded.deferred)
      requests.requests.push_back(approvals->hold(std::move(candidate)));
    result.approvals = std::move(requests);
  }
  co_return result;
}

rt::Task<ExtensionPublication> rebuild_tool_registry(std::shared_ptr<state::AppState> app) {
  // The MCP servers brought in line with the reloaded configuration, every catalog domain
  // republished; the publication takes the registry publication lock itself.
  rt::Task<std::optional<Violation>> publishing = extension_publication::publish_mcp_change_with_domains(app, core::all_catalog_domains());
  ExtensionPublication out;
  out.refused = co_await std::move(publishing);
  co_return out;
}

std::optional<std::string> mcp_refusal_diagnostic(const std::optional<Violation>& violation, const std::string& facet) {
  if (!violation) return std::nullopt;
  return violation->error_message(facet_subject(facet));
}

}  // namespace ow::daemon::routes::config_reload

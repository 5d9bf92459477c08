#include "daemon/extensions/publication.hpp"

#include <algorithm>
#include <mutex>

#include "base/log/log.hpp"
#include "capability_catalog/inventory.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/agent_loop/request/session_request_inputs.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/permissions/policy_name_evaluator.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/system_reminders/mcp_lifecycle.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/registry_services.hpp"
#include "mcp/tool_adapter.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::extension_publication {

namespace {

using Violation = tool_registry::CatalogReachabilityViolation;

std::mutex probe_mutex;
std::function<void(std::string_view)> swap_probe;
std::function<rt::Task<void>(std::shared_ptr<mcp::McpServerHandle>)> retire_override;

rt::Task<void> retire(std::shared_ptr<mcp::McpServerHandle> handle) {
  std::function<rt::Task<void>(std::shared_ptr<mcp::McpServerHandle>)> custom;
  {
    std::lock_guard lock(probe_mutex);
    custom = retire_override;
  }
  if (custom) {
    co_await custom(std::move(handle));
    co_return;
  }
  (void)co_await handle->shutdown();
}

void probe(std::string_view slot) {
  std::function<void(std::string_view)> p;
  {
    std::lock_guard lock(probe_mutex);
    p = swap_probe;
  }
  if (p) p(slot);
}

tool_registry::McpTransport registry_transport(mcp::TransportKind kind) {
  return kind == mcp::TransportKind::stdio ? tool_registry::McpTransport::stdio : tool_registry::McpTransport::http;
}

tool_registry::McpServerState registry_state(const mcp::ServerStatus& status) {
  switch (status.v.index()) {
    case 0: return tool_registry::McpServerState::connected;
    case 2: return tool_registry::McpServerState::reconnecting;
    case 3: return tool_registry::McpServerState::disabled;
    default: return tool_registry::McpServerState::disconnected;
  }
}

// The registry's view of one handle as it was when published: a connected server offers the
// adapters of its catalog, any other none.
class PublishedMcpServer final : public tool_registry::McpServer {
 public:
  PublishedMcpServer(std::shared_ptr<mcp::McpServerHandle> handle, tool_registry::McpServerStatus status)
      : handle_(std::move(handle)), status_(std::move(status)) {}
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names() const override {
    if (status_.state != tool_registry::McpServerState::connected) return {};
    return mcp::make_tool_adapters_with_names(handle_);
  }
  tool_registry::McpServerStatus status() const override { return status_; }

 private:
  std::shared_ptr<mcp::McpServerHandle> handle_;
  tool_registry::McpServerStatus status_;
};

}  // namespace

std::shared_ptr<const tool_registry::McpServer> published_view(const std::shared_ptr<mcp::McpServerHandle>& handle,
                                                                const mcp::ServerStatus& status) {
  tool_registry::McpServerStatus view;
  view.transport = registry_transport(handle->kind());
  view.state = registry_state(status);
  if (status.connected()) {
    std::vector<std::string> names;
    for (const auto& named : mcp::make_tool_adapters_with_names(handle)) names.push_back(named.first);
    view.tool_names = std::move(names);
  }
  return std::make_shared<const PublishedMcpServer>(handle, std::move(view));
}

namespace {

const facet_registry::FacetRegistry* loaded_facets(const std::shared_ptr<const services::FacetRegistry>& facets) {
  return dynamic_cast<const facet_registry::FacetRegistry*>(facets.get());
}

std::vector<std::string> as_vector(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

core::McpTransportKind wire_transport(mcp::TransportKind kind) {
  return kind == mcp::TransportKind::stdio ? core::McpTransportKind::stdio : core::McpTransportKind::http;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Each retired server's shutdown, at most five seconds each; a wedged one is left to tear down
// on its own while the publication commits.
rt::Task<void> shut_down_retired(const std::vector<McpChange>& changes) {
  for (const McpChange& change : changes) {
    std::shared_ptr<mcp::McpServerHandle> old;
    if (const auto* removed = std::get_if<McpChange::Removed>(&change.v)) old = removed->existing;
    if (const auto* replaced = std::get_if<McpChange::Replace>(&change.v)) old = replaced->existing;
    if (!old) continue;
    old->cancel_supervisor();
    auto bounded = co_await rt::timeout(kDrainShutdownBound, retire(old));
    if (!bounded)
      OW_LOG_WARN(kTarget,
                  "MCP drain shutdown exceeded its bound; committing the publication while the wedged transport "
                  "tears down detached",
                  {"server", old->server_name()},
                  {"bound_secs", static_cast<std::uint64_t>(kDrainShutdownBound.count())});
  }
}

}  // namespace

void set_retire_for_testing(std::function<rt::Task<void>(std::shared_ptr<mcp::McpServerHandle>)> r) {
  std::lock_guard lock(probe_mutex);
  retire_override = std::move(r);
}

void set_swap_probe(std::function<void(std::string_view slot)> p) {
  std::lock_guard lock(probe_mutex);
  swap_probe = std::move(p);
}

config::McpServerConfig handle_config(const mcp::McpServerHandle& handle) {
  config::McpServerConfig out = handle.config();
  out.default_timeout_seconds = handle.default_timeout_seconds();
  out.block_list = handle.block_list();
  return out;
}

ToolNameChange classify_tool_name_change(const core::ToolMap& old_tools, const core::ToolMap& new_tools) {
  const bool kept_all = std::ranges::all_of(old_tools, [&](const auto& e) { return new_tools.contains(e.first); });
  if (kept_all) return ToolNameChange::AddedOnly;
  const bool added_none = std::ranges::all_of(new_tools, [&](const auto& e) { return old_tools.contains(e.first); });
  return added_none ? ToolNameChange::RemovedOnly : ToolNameChange::Mixed;
}

std::shared_ptr<const services::FacetRegistry> facet_registry_with_dynamic_tool_names(
    const std::shared_ptr<const services::FacetRegistry>& facets, const std::set<std::string>& plugin_tools,
    const config::EffectiveConfig& config) {
  const facet_registry::FacetRegistry* loaded = loaded_facets(facets);
  if (!loaded) return facets;
  facet_registry::FacetRegistry next(*loaded);
  next.set_plugin_tool_names(as_vector(plugin_tools), config);
  return std::make_shared<const facet_registry::FacetRegistry>(std::move(next));
}

std::shared_ptr<const services::FacetRegistry> facet_registry_with_mcp_tool_names(
    const std::shared_ptr<const services::FacetRegistry>& facets, const std::set<std::string>& mcp_tools,
    const config::EffectiveConfig& config) {
  const facet_registry::FacetRegistry* loaded = loaded_facets(facets);
  if (!loaded) return facets;
  facet_registry::FacetRegistry next(*loaded);
  next.set_mcp_tool_names(as_vector(mcp_tools), config);
  return std::make_shared<const facet_registry::FacetRegistry>(std::move(next));
}

AdmissionInputs admission_inputs(const std::shared_ptr<state::AppState>& state) {
  AdmissionInputs in;
  in.config = state->models.config.load();
  in.active_facet = state->session.active_facet.get();
  tool_registry::RegistryInputs registry = tool_registry::registry_inputs_from_state(state, state->models.active_model.get().model);
  config::ModelConfig governing = registry.model;
  (void)provider_setup::apply_capability_downgrade(governing, in.config->config);
  in.tool_loading = governing.tool_loading;
  std::shared_ptr<const permissions::EffectivePermissionPolicy> policy;
  if (state->permission_state.slots.policy) policy = state->permission_state.slots.policy->load();
  in.permissions = permissions::policy_name_evaluator(std::move(policy));
  const core::DurableSessionState session = state->session.session_state.get();
  in.revealed = core::RevealedNames(session.revealed_tools.begin(), session.revealed_tools.end());
  return in;
}

rt::Task<std::optional<Violation>> registry_publication_violation(std::shared_ptr<const core::ToolMap> tools,
                                                                 std::shared_ptr<const services::FacetRegistry> facets,
                                                                 AdmissionInputs inputs, const state::AppState*) {
  const std::optional<services::FacetDefinition> facet = facets ? facets->get(inputs.active_facet) : std::nullopt;
  if (!facet || !tools || !inputs.config) co_return std::nullopt;
  rt::Task<tool_registry::ToolDefinitionMap> defining = agent_loop::request::exposed_tool_definitions(tools, *facet, {});
  const tool_registry::ToolDefinitionMap definitions = co_await std::move(defining);
  const tool_registry::FacetToolSelection selection{facet->effective_tools, facet->undeferred_tools};
  const tool_registry::EffectiveToolLists lists = tool_registry::effective_tool_lists(selection, {}, {});
  co_return tool_registry::catalog_reachable_violation(lists.allowed, lists.undeferred, inputs.tool_loading,
                                                       tool_registry::exposure_config(inputs.config->config),
                                                       inputs.revealed, inputs.permissions.get(), definitions);
}

std::string_view violation_reason_name(const Violation& violation) {
  switch (violation.kind) {
    case Violation::Kind::excluded_by_tool_list: return "ExcludedByFacetDeny";
    case Violation::Kind::denied: return "PermissionDenied";
    case Violation::Kind::missing: return "NotRegistered";
    case Violation::Kind::unexposed: return "NotExposed";
  }
  return "NotExposed";
}

void publish_plugin_registries_direction_aware(rt::Snapshot<core::ToolMap>& tool_slot,
                                               rt::Snapshot<services::FacetRegistry>& facet_slot,
                                               std::shared_ptr<const core::ToolMap> new_tools,
                                               const core::ToolMap& old_tools,
                                               const std::set<std::string>& plugin_tools,
                                               const config::EffectiveConfig& config) {
  const std::shared_ptr<const services::FacetRegistry> current = facet_slot.load();
  std::shared_ptr<const services::FacetRegistry> next = facet_registry_with_dynamic_tool_names(current, plugin_tools, config);
  switch (classify_tool_name_change(old_tools, *new_tools)) {
    case ToolNameChange::AddedOnly:
      tool_slot.store(std::move(new_tools));
      probe("tool_registry");
      facet_slot.store(std::move(next));
      probe("facet_registry");
      break;
    case ToolNameChange::RemovedOnly:
      facet_slot.store(std::move(next));
      probe("facet_registry");
      tool_slot.store(std::move(new_tools));
      probe("tool_registry");
      break;
    case ToolNameChange::Mixed: {
      std::set<std::string> surviving;
      for (const std::string& name : plugin_tools)
        if (old_tools.contains(name)) surviving.insert(name);
      facet_slot.store(facet_registry_with_dynamic_tool_names(current, surviving, config));
      probe("interim_facet_registry");
      tool_slot.store(std::move(new_tools));
      probe("tool_registry");
      facet_slot.store(std::move(next));
      probe("facet_registry");
      break;
    }
  }
}

rt::Task<tool_registry::McpServerMap> published_views(std::shared_ptr<const state::McpHandleMap> handles) {
  tool_registry::McpServerMap views;
  if (!handles) co_return views;
  for (const auto& [name, handle] : *handles) {
    const mcp::ServerStatus status = co_await handle->status();
    views.emplace(name, published_view(handle, status));
  }
  co_return views;
}

rt::Task<std::optional<Violation>> publish_mcp_change_with_domains(std::shared_ptr<state::AppState> state,
                                                                  std::vector<core::CatalogDomainV1> domains) {
  // 1. The credential inventory the secret scrubbing uses.
  const std::shared_ptr<const config::EffectiveConfig> config = state->models.config.load();
  state->set_credential_inventory(capability_catalog::collect_credential_inventory(config->config));

  // 2-3. What changed, worked out against snapshots before the lock.
  const std::shared_ptr<const state::McpHandleMap> before = state->services.mcp_handles.load();
  std::vector<McpChange> changes;
  for (const auto& [name, entry] : config->config.mcp_servers) {
    const auto it = before->find(name);
    if (it == before->end()) {
      OW_LOG_INFO(kTarget, "MCP server added", {"server", name});
      changes.push_back({McpChange::Added{name, mcp_placeholder_for_session(name, entry, state->sessions_dir(),
                                                                            state->session_id(), config->config)}});
      continue;
    }
    switch (config::classify_mcp_config_change(handle_config(*it->second), entry)) {
      case config::McpConfigChange::Unchanged: break;
      case config::McpConfigChange::Replace:
        OW_LOG_INFO(kTarget, "MCP server entry changed; it reconnects", {"server", name});
        changes.push_back({McpChange::Replace{name, it->second,
                                              mcp_placeholder_for_session(name, entry, state->sessions_dir(),
                                                                          state->session_id(), config->config)}});
        break;
      case config::McpConfigChange::UpdateInPlace:
        changes.push_back({McpChange::UpdateInPlace{name, mcp::HandleSettings{entry.default_timeout_seconds, entry.block_list},
                                                    it->second}});
        break;
    }
  }
  for (const auto& [name, handle] : *before)
    if (!config->config.mcp_servers.contains(name)) changes.push_back({McpChange::Removed{name, handle}});
  // These stand even when the publication is refused below.
  for (const McpChange& change : changes)
    if (const auto* update = std::get_if<McpChange::UpdateInPlace>(&change.v)) update->existing->update_in_place(update->settings);

  // 4.
  std::optional<rt::MutexGuard<std::monostate>> publication;
  publication.emplace(co_await state->session.extension_publication_lock.lock());

  // 5. The handle map again: another publication may have swapped it meanwhile.
  state::McpHandleMap staged = *state->services.mcp_handles.load();
  std::vector<std::shared_ptr<mcp::McpServerHandle>> to_connect;
  for (const McpChange& change : changes) {
    if (const auto* removed = std::get_if<McpChange::Removed>(&change.v)) {
      staged.erase(removed->server);
    } else if (const auto* added = std::get_if<McpChange::Added>(&change.v)) {
      const auto it = staged.find(added->server);
      if (it != staged.end() && !it->second->tool_catalog_snapshot().empty()) continue;   // connected meanwhile
      staged.insert_or_assign(added->server, added->placeholder);
      if (added->placeholder->config().default_enabled) to_connect.push_back(added->placeholder);
    } else if (const auto* update = std::get_if<McpChange::UpdateInPlace>(&change.v)) {
      staged.insert_or_assign(update->server, update->existing);
    } else if (const auto* replaced = std::get_if<McpChange::Replace>(&change.v)) {
      staged.insert_or_assign(replaced->server, replaced->placeholder);
      if (replaced->placeholder->config().default_enabled) to_connect.push_back(replaced->placeholder);
    }
  }
  auto staged_handles = std::make_shared<const state::McpHandleMap>(std::move(staged));
  rt::Task<tool_registry::McpServerMap> viewing = published_views(staged_handles);
  auto staged_views = std::make_shared<const tool_registry::McpServerMap>(co_await std::move(viewing));

  // 6-7. The registry for the live configuration, model and facets with the staged handles.
  tool_registry::RegistryInputs inputs =
      tool_registry::registry_inputs_from_state(state, state->models.active_model.get().model);
  inputs.mcp = staged_views;
  rt::Task<std::expected<tool_registry::ToolRegistryBuildReport, tool_registry::NativeAffordanceError>> building =
      tool_registry::build_tool_registry_with_extensions_report(std::move(inputs));
  auto built = co_await std::move(building);
  if (!built) {
    OW_LOG_ERROR(kTarget, "MCP tool publication could not build the tool registry; prior registries stay live",
                 {"error", built.error().display()});
    co_return std::nullopt;
  }
  if (!built->dropped_reserved_mcp.empty() || !built->dropped_reserved_plugin.empty() ||
      !built->skipped_plugin_collisions.empty())
    OW_LOG_WARN(kTarget, "tool registry rebuild skipped colliding plugin and MCP registrations",
                {"mcp_core_prefix_collisions", joined(built->dropped_reserved_mcp)},
                {"plugin_core_prefix_collisions", joined(built->dropped_reserved_plugin)},
                {"plugin_duplicate_registrations", joined(built->skipped_plugin_collisions)});
  core::remove_disabled_tools(built->tools, tool_registry::exposure_config(config->config));
  auto new_tools = std::make_shared<const core::ToolMap>(std::move(built->tools));

  // 8. The MCP tool names the facets resolve against: only those the registry holds, so that a
  // facet never names a disabled or skipped tool.
  std::set<std::string> mcp_names;
  for (const auto& [name, view] : *staged_views)
    for (const auto& named : view->make_tool_adapters_with_names())
      if (new_tools->contains(named.first)) mcp_names.insert(named.first);

  // 9.
  const std::shared_ptr<const services::FacetRegistry> current_facets = state->services.facet_registry.load();
  const std::set<std::string> plugin_names(built->plugin_tool_names.begin(), built->plugin_tool_names.end());
  std::shared_ptr<const services::FacetRegistry> new_facets = facet_registry_with_dynamic_tool_names(
      facet_registry_with_mcp_tool_names(current_facets, mcp_names, *config), plugin_names, *config);

  // 10. Admission.
  AdmissionInputs admission = admission_inputs(state);
  const std::string facet = admission.active_facet;
  rt::Task<std::optional<Violation>> admitting =
      registry_publication_violation(new_tools, new_facets, std::move(admission), state.get());
  if (const std::optional<Violation> violation = co_await std::move(admitting)) {
    OW_LOG_ERROR(kTarget,
                 "OW-1586: refusing MCP tool publication that would strand the deferred catalog; prior registries "
                 "stay live",
                 {"diagnostic", violation->error_message("facet `" + facet + "`")},
                 {"reason", std::string(violation_reason_name(*violation))},
                 {"deferred_catalog_count", static_cast<std::uint64_t>(violation->deferred_count)});
    co_return violation;
  }

  // 11.
  co_await shut_down_retired(changes);

  // 12. The swaps, in the order that keeps every state a reader loads consistent.
  const std::shared_ptr<const core::ToolMap> old_tools = state->services.tool_registry.load();
  auto swap_handles = [&] {
    state->services.mcp_handles.store(staged_handles);
    state->services.mcp_servers.store(staged_views);
    probe("mcp_handles");
  };
  auto swap_tools = [&] {
    state->services.tool_registry.store(new_tools);
    probe("tool_registry");
  };
  auto swap_facets = [&](std::shared_ptr<const services::FacetRegistry> facets, std::string_view slot) {
    state->services.facet_registry.store(std::move(facets));
    probe(slot);
  };
  switch (classify_tool_name_change(tools_or_empty(old_tools), *new_tools)) {
    case ToolNameChange::AddedOnly:
      swap_handles();
      swap_tools();
      swap_facets(new_facets, "facet_registry");
      break;
    case ToolNameChange::RemovedOnly:
      swap_facets(new_facets, "facet_registry");
      swap_handles();
      swap_tools();
      break;
    case ToolNameChange::Mixed: {
      std::set<std::string> surviving;
      for (const std::string& name : mcp_names)
        if (old_tools && old_tools->contains(name)) surviving.insert(name);
      swap_facets(facet_registry_with_mcp_tool_names(current_facets, surviving, *config), "interim_facet_registry");
      swap_handles();
      swap_tools();
      swap_facets(new_facets, "facet_registry");
      break;
    }
  }

  // 13. Baselines: what each connected server offered, to notice a catalog that shrank.
  std::vector<tool_registry::McpServerCatalogEntry> observations;
  std::map<std::string, mcp::TransportKind> kinds;
  for (const auto& [name, handle] : *staged_handles) {
    rt::Task<std::optional<std::vector<core::ToolDefinition>>> reading = handle->connected_tool_catalog();
    const std::optional<std::vector<core::ToolDefinition>> catalog = co_await std::move(reading);
    tool_registry::McpServerCatalogEntry entry{name, static_cast<std::uint8_t>(handle->kind() == mcp::TransportKind::http), {}};
    if (catalog) {
      std::set<std::string> names;
      for (const core::ToolDefinition& tool : *catalog) names.insert(tool.name);
      entry.tools = std::move(names);
    }
    kinds.emplace(name, handle->kind());
    observations.push_back(std::move(entry));
  }
  const std::vector<tool_registry::ShrunkMcpCatalog> shrunk =
      state->session.mcp_reminders.transition_mcp_catalog_baselines(observations);

  // 14.
  publication.reset();

  // 15.
  rt::Task<tool_registry::PublishedCatalog> catalog =
      tool_registry::publish_catalog_from_state(state, std::move(domains), tool_registry::CatalogSources{});
  (void)co_await std::move(catalog);

  // 16.
  for (const tool_registry::ShrunkMcpCatalog& record : shrunk) {
    std::vector<std::string> removed = record.removed;
    std::ranges::sort(removed);
    OW_LOG_WARN(kTarget, "MCP server catalog shrank while connected", {"server", record.server},
                {"removed_count", static_cast<std::uint64_t>(removed.size())}, {"removed_tools", joined(removed)});
    const mcp::TransportKind kind = record.attribute ? mcp::TransportKind::http : mcp::TransportKind::stdio;
    core::DaemonEvent event(core::DaemonEvent::McpServerCatalogShrank{record.server, wire_transport(kind), removed});
    rt::Task<std::expected<void, dispatch::EventSendError>> sending = state->event_sender().send(std::move(event));
    if (auto sent = co_await std::move(sending); !sent)
      OW_LOG_WARN(kTarget, "failed to emit MCP catalog shrink event", {"err", std::string("event channel closed")},
                  {"server", record.server});
    rt::Task<system_reminders::McpLifecycleReminderOutcome> reminding = system_reminders::append_mcp_lifecycle_reminder(
        state, record.server, removed, system_reminders::McpLifecycleTransition::catalog_shrank);
    if (co_await std::move(reminding) == system_reminders::McpLifecycleReminderOutcome::dropped)
      OW_LOG_WARN(kTarget, "dropped MCP catalog shrink reminder", {"server", record.server});
  }

  // 17.
  for (const auto& handle : to_connect) spawn_connect_task(state, handle);
  co_return std::nullopt;
}

rt::Task<std::optional<Violation>> publish_mcp_change(std::shared_ptr<state::AppState> state) {
  std::vector<core::CatalogDomainV1> domains{core::CatalogDomainV1(core::CatalogDomainKnown::mcp),
                                             core::CatalogDomainV1(core::CatalogDomainKnown::tools)};
  return publish_mcp_change_with_domains(std::move(state), std::move(domains));
}

rt::Task<void> publish_mcp_change_boxed(std::shared_ptr<state::AppState> state) {
  rt::Task<std::optional<Violation>> publishing = publish_mcp_change(std::move(state));
  (void)co_await std::move(publishing);
}

}  // namespace ow::daemon::extension_publication

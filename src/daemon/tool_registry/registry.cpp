#include "daemon/tool_registry/registry.hpp"

#include <algorithm>
#include <atomic>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/tool/tool_families.hpp"
#include "daemon/permissions/tool_affordance.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/shell_monitor/shell_monitor.hpp"
#include "daemon/shell_service/shell_service.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/ask_user_question.hpp"
#include "daemon/tools/cwd_stack_tools.hpp"
#include "daemon/tools/file_delete.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_edit_hashline.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/file_read_hashline.hpp"
#include "daemon/tools/file_write.hpp"
#include "daemon/tool_flow/tool.hpp"
#include "daemon/tools/flag_tools.hpp"
#include "daemon/tools/glob.hpp"
#include "daemon/tools/goal/goal_tools.hpp"
#include "daemon/tools/grep.hpp"
#include "daemon/tools/lsp/lsp_tool.hpp"
#include "daemon/tools/mcp_resources/mcp_resources.hpp"
#include "daemon/tool_registry/tool_metadata.hpp"
#include "daemon/history/atomic_files.hpp"
#include "core/ids/directories.hpp"
#include "daemon/launch_approvals/request_launch_approval.hpp"
#include "daemon/tools/handoff_plan_tool.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "daemon/tools/message_subagent/message_subagent.hpp"
#include "daemon/tools/patch_edit.hpp"
#include "daemon/tools/plan_tools.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "daemon/tools/skill/skill_tool.hpp"
#include "daemon/tools/compact_context.hpp"
#include "daemon/tools/switch_facet.hpp"
#include "daemon/tools/todo_tools.hpp"
#include "daemon/tool_registry/subagent_tool_factory.hpp"
#include "daemon/web/extraction.hpp"
#include "daemon/web/http_client.hpp"
#include "daemon/web/web_fetch_tool.hpp"
#include "daemon/web_search/web_search_tool.hpp"
#include "daemon/decision/decision_agent_tool.hpp"

namespace ow::daemon::tool_registry {

// What the factories and the steps of one build read.
struct BuildContext {
  const RegistryInputs& inputs;
  const ShellBehavior& shell;
  const ToolRegistry& registry;   // as it stands when the row runs
};

namespace {

constexpr std::string_view kRegistryTarget = "ostrawind_daemon::tool_registry";

// The subsystems pending rows wait for.
constexpr std::string_view kFileTools = "file tools";
constexpr std::string_view kInteractionTools = "interaction, plan, goal and todo tools";

std::shared_ptr<core::Tool> make_shell_exec(const BuildContext& c) {
  return std::make_shared<shell_exec::ShellExecTool>(c.inputs.sessions_root, c.inputs.session_id, c.shell);
}
std::shared_ptr<core::Tool> make_shell_monitor(const BuildContext& c) {
  return std::make_shared<shell_monitor::ShellMonitorTool>(c.inputs.sessions_root, c.inputs.session_id, c.shell);
}
// Over the state's one service manager; none without the state.
std::shared_ptr<core::Tool> shell_service_row(const BuildContext& c) {
  auto manager = std::dynamic_pointer_cast<service_manager::ShellServiceManager>(c.inputs.app_state->services.service_manager);
  return manager ? std::make_shared<shell_service::ShellServiceTool>(std::move(manager)) : nullptr;
}
template <class T>
std::shared_ptr<core::Tool> plain_tool_row(const BuildContext&) {
  return std::make_shared<T>();
}
std::shared_ptr<core::Tool> make_file_read() { return std::make_shared<tools::FileReadTool>(); }
std::shared_ptr<core::Tool> file_read_row(const BuildContext&) { return make_file_read(); }
std::shared_ptr<core::Tool> file_delete_row(const BuildContext&) { return std::make_shared<tools::FileDeleteTool>(); }
std::shared_ptr<core::Tool> file_write_row(const BuildContext&) { return std::make_shared<tools::FileWriteTool>(); }
std::shared_ptr<core::Tool> pushd_row(const BuildContext& c) {
  return std::make_shared<tools::PushdTool>(c.inputs.session_state);
}
std::shared_ptr<core::Tool> popd_row(const BuildContext& c) {
  return std::make_shared<tools::PopdTool>(c.inputs.session_state);
}
std::shared_ptr<core::Tool> glob_row(const BuildContext&) { return tools::make_glob_tool(); }
std::shared_ptr<core::Tool> grep_row(const BuildContext&) { return tools::make_grep_tool(); }
// Rows with Needs::todo_store run only when the session has a store.
template <class T>
std::shared_ptr<core::Tool> todo_tool_row(const BuildContext& c) {
  return std::make_shared<T>(todo_store::TodoStorage(c.inputs.app_state->services.todo_storage->dir()));
}
std::atomic<SubagentToolFactory> g_subagent_tool_factory{nullptr};
std::shared_ptr<core::Tool> subagent_row(const BuildContext& c) {
  SubagentToolFactory factory = g_subagent_tool_factory.load();
  return factory ? factory(c.inputs.app_state) : nullptr;
}
// Over the state's skill registry, held weakly: the state owns the registry holding the tool.
std::shared_ptr<core::Tool> propose_goal_row(const BuildContext& c) {
  return std::make_shared<tools::goal::ProposeGoalTool>(std::weak_ptr<state::AppState>(c.inputs.app_state));
}

// Over the state, held weakly: each preparation reads the state's current registry and settings.
std::shared_ptr<core::Tool> tool_flow_row(const BuildContext& c) {
  return std::make_shared<tool_flow::ToolFlowTool>(std::weak_ptr<state::AppState>(c.inputs.app_state));
}

std::shared_ptr<core::Tool> resume_goal_row(const BuildContext& c) {
  return std::make_shared<tools::goal::ResumeGoalTool>(std::weak_ptr<state::AppState>(c.inputs.app_state));
}

std::shared_ptr<core::Tool> read_goal_row(const BuildContext& c) {
  return std::make_shared<tools::goal::ReadGoalTool>(std::weak_ptr<state::AppState>(c.inputs.app_state));
}

template <tools::goal::TerminalGoalTool::Variant V>
std::shared_ptr<core::Tool> terminal_goal_row(const BuildContext& c) {
  return std::make_shared<tools::goal::TerminalGoalTool>(V, std::weak_ptr<state::AppState>(c.inputs.app_state));
}

// The handles as the state holds them at each call; none without the state (exec, doctor).
tools::McpHandleSource mcp_handle_source(const BuildContext& c) {
  return [weak = std::weak_ptr<state::AppState>(c.inputs.app_state)]() -> tools::McpHandleSnapshot {
    const std::shared_ptr<state::AppState> state = weak.lock();
    return state ? state->services.mcp_handles.load() : nullptr;
  };
}
std::shared_ptr<core::Tool> mcp_list_resources_row(const BuildContext& c) {
  return std::make_shared<tools::McpListResourcesTool>(mcp_handle_source(c));
}
std::shared_ptr<core::Tool> mcp_read_resource_row(const BuildContext& c) {
  return std::make_shared<tools::McpReadResourceTool>(mcp_handle_source(c));
}

std::shared_ptr<core::Tool> skill_row(const BuildContext& c) {
  return std::make_shared<tools::skill::SkillTool>(std::weak_ptr<state::AppState>(c.inputs.app_state));
}
// Over the state's client slot and cache, so that a reload's new client serves the next call;
// without the state (exec, doctor) a runtime of its own.
rt::Task<void> publish_sync_quietly(std::weak_ptr<state::AppState> weak, core::SyncRecordKindV1 record) {
  if (std::shared_ptr<state::AppState> state = weak.lock()) (void)co_await state->publish_sync_record_best_effort(std::move(record));
}

core::ToolError read_path_tool_error(const ReadPathError& error, const std::string& path, const std::filesystem::path& root) {
  if (error.kind == ReadPathError::Kind::outside_project)
    return core::ToolError{core::ToolError::PathOutsideSessionScope{path, root.string()}};
  return core::ToolError{core::ToolError::Unavailable{error.detail}};
}

// Over the state's configuration, language-server pool, protocol traces and launch approvals.
std::shared_ptr<core::Tool> lsp_row(const BuildContext& c) {
  const std::shared_ptr<state::AppState>& app = c.inputs.app_state;
  auto services = std::make_shared<tools::lsp::LspToolServices>();
  std::weak_ptr<state::AppState> weak = app;
  services->config = [weak, fallback = c.inputs.config]() -> std::shared_ptr<const config::Config> {
    std::shared_ptr<const config::EffectiveConfig> effective = fallback;
    if (auto held = weak.lock()) effective = held->models.config.load();
    return effective ? std::shared_ptr<const config::Config>(effective, &effective->config) : nullptr;
  };
  services->resolve_read_path = [](const core::ToolContext& context,
                                   const std::string& path) -> std::expected<std::filesystem::path, core::ToolError> {
    auto resolved = try_resolve_existing_read_path(ReadPathContext{context.project_root, context.working_dir, context.file_access}, path);
    if (!resolved) return std::unexpected(read_path_tool_error(resolved.error(), path, context.project_root));
    return std::move(*resolved);
  };
  services->trace_factory = [weak]() -> std::shared_ptr<lsp_trace::LspProtocolTraceFactory> {
    auto held = weak.lock();
    return held ? held->services.lsp_protocol_trace : nullptr;
  };
  services->pool = [weak]() -> std::shared_ptr<ow::lsp::pool::LspPool> {
    auto held = weak.lock();
    return held && held->services.lsp_pool ? held->services.lsp_pool->pool() : nullptr;
  };
  services->headless = [weak] {
    auto held = weak.lock();
    if (!held) return true;
    const std::optional<core::SessionRecord> record = held->lifecycle.registry_record.get();
    return record && record->non_interactive;
  };
  if (!app->identity.sessions_root.empty())
    services->log_dir = history::resolve_session_dir(app->identity.sessions_root, app->session_id());
  launch_approvals::LaunchApprovalPorts ports;
  ports.registry = app->permission_state.interrogatives;
  ports.events = app->event_sender();
  ports.publish_sync = [weak](core::SyncRecordKindV1 record) { return publish_sync_quietly(weak, std::move(record)); };
  ports.shutdown = app->events.shutdown_receiver;
  std::optional<ow::launch_approvals::LaunchApprovalStore> store;
  if (auto root = core::config_root()) {
    if (auto found = ow::launch_approvals::LaunchApprovalStore::for_project(*root, app->identity.session_context.project_dir))
      store = std::move(*found);
  }
  ports.store = store;
  services->approver = tools::lsp::question_approver(
      std::make_shared<launch_approvals::LaunchApprovalQuestions>(std::move(ports)), std::move(store));
  return std::make_shared<tools::lsp::LspTool>(std::move(services));
}

std::shared_ptr<core::Tool> web_fetch_row(const BuildContext& c) {
  const std::shared_ptr<state::AppState>& app = c.inputs.app_state;
  if (!app || !app->services.web) {
    const std::shared_ptr<const config::EffectiveConfig> effective = c.inputs.config;
    return std::make_shared<web::WebFetchTool>(web::standalone_web_fetch_runtime(
        effective ? std::shared_ptr<const config::Config>(effective, &effective->config) : nullptr));
  }
  std::weak_ptr<state::AppState> weak = app;
  auto config = [weak, fallback = c.inputs.config]() -> std::shared_ptr<const config::Config> {
    std::shared_ptr<const config::EffectiveConfig> effective = fallback;
    if (auto held = weak.lock()) effective = held->models.config.load();
    return effective ? std::shared_ptr<const config::Config>(effective, &effective->config) : nullptr;
  };
  auto extraction = std::make_shared<web::ExtractionServices>();
  extraction->catalog = [weak]() -> std::shared_ptr<const model_routing::ModelRoutingCatalog> {
    auto held = weak.lock();
    return held ? model_routing::ModelRoutingCatalog::of(held->models.routing_catalog.load()) : nullptr;
  };
  extraction->provider = [weak](const std::string& name) -> std::shared_ptr<providers::Provider> {
    auto held = weak.lock();
    if (!held) return nullptr;
    const auto providers = held->models.providers.load();
    const auto it = providers->find(name);
    return it == providers->end() ? nullptr : it->second;
  };
  extraction->session_id = std::string(app->session_id().as_str());
  return std::make_shared<web::WebFetchTool>(std::make_shared<const web::WebFetchRuntime>(
      std::move(config), app->services.web->web_fetch, app->services.web->web_fetch_cache, std::move(extraction)));
}
// Over the state's configuration, shared web client, cursor and benched services, so that a
// reload's swaps and its health reset reach the tool; without the state a runtime of its own.
std::shared_ptr<core::Tool> web_search_row(const BuildContext& c) {
  const std::shared_ptr<state::AppState>& app = c.inputs.app_state;
  if (!app || !app->services.web) {
    web::TrustRoots roots;
    const std::shared_ptr<const config::EffectiveConfig>& effective = c.inputs.config;
    if (effective && effective->config.daemon && effective->config.daemon->tls && effective->config.daemon->tls->trust_store) {
      auto loaded = providers::transport::load_trust_store(*effective->config.daemon->tls->trust_store);
      if (loaded) roots = std::make_shared<const std::vector<std::string>>(std::move(*loaded));
    }
    return std::make_shared<web_search::WebSearchTool>(web_search::WebSearchRuntime::from_config_snapshot(effective, roots));
  }
  std::weak_ptr<state::AppState> weak = app;
  auto config = [weak, fallback = c.inputs.config]() -> std::shared_ptr<const config::EffectiveConfig> {
    if (auto held = weak.lock()) return held->models.config.load();
    return fallback;
  };
  const state::WebClients& clients = *app->services.web;
  return std::make_shared<web_search::WebSearchTool>(web_search::WebSearchRuntime{
      std::move(config), clients.web_http_client, clients.web_search_cursor, clients.web_search_health});
}
// Over the state's configuration and shared web client, so that a reload reaches the next call;
// without the state a runtime of its own over the configuration of this moment.
std::shared_ptr<core::Tool> decision_agent_row(const BuildContext& c) {
  const std::shared_ptr<state::AppState>& app = c.inputs.app_state;
  if (!app || !app->services.web) {
    web::TrustRoots roots;
    const std::shared_ptr<const config::EffectiveConfig>& effective = c.inputs.config;
    if (effective && effective->config.daemon && effective->config.daemon->tls && effective->config.daemon->tls->trust_store) {
      auto loaded = providers::transport::load_trust_store(*effective->config.daemon->tls->trust_store);
      if (loaded) {
        roots = std::make_shared<const std::vector<std::string>>(std::move(*loaded));
      } else {
        OW_LOG_WARN(kRegistryTarget, "trust store failed to load during decision_agent client construction; decision_agent "
                             "will use system roots only");
      }
    }
    return std::make_shared<decision::DecisionAgentTool>(decision::DecisionRuntime::from_config_snapshot(effective, roots));
  }
  std::weak_ptr<state::AppState> weak = app;
  auto config = [weak, fallback = c.inputs.config]() -> std::shared_ptr<const config::EffectiveConfig> {
    if (auto held = weak.lock()) return held->models.config.load();
    return fallback;
  };
  return std::make_shared<decision::DecisionAgentTool>(
      decision::DecisionRuntime{std::nullopt, std::move(config), app->services.web->web_http_client});
}
std::shared_ptr<core::Tool> validated_message_subagent_row(const BuildContext& c) {
  return std::make_shared<tools::ValidatedMessageSubagentTool>(c.inputs.app_state);
}
std::shared_ptr<core::Tool> ask_user_question_row(const BuildContext&) { return tools::make_ask_user_question_tool(); }
std::shared_ptr<core::Tool> make_file_edit_search_replace() {
  return std::make_shared<tools::FileEditSearchReplaceTool>();
}
std::shared_ptr<core::Tool> make_file_read_hashline() { return std::make_shared<tools::FileReadHashlineTool>(); }
std::shared_ptr<core::Tool> make_file_edit_hashline() { return std::make_shared<tools::FileEditHashlineTool>(); }
std::shared_ptr<core::Tool> make_patch_edit() { return std::make_shared<tools::PatchEditTool>(); }
// Over a snapshot of the registry as it stands: the search never sees the tools added later.
std::shared_ptr<core::Tool> make_tool_search(const BuildContext& c) {
  core::MainSessionSearchSource source = c.inputs.search;
  source.registry = c.registry;
  return std::make_shared<core::ToolSearchTool>(std::move(source));
}

using K = RowKind;
using N = Needs;

constexpr RegistryRow tool(std::string_view name, ToolFactory make, Needs needs = N::nothing) {
  return RegistryRow{K::tool, name, needs, {}, make};
}
constexpr RegistryRow pending(std::string_view name, std::string_view waits_for, Needs needs = N::nothing) {
  return RegistryRow{K::tool, name, needs, waits_for, nullptr};
}
constexpr RegistryRow step(RowKind kind, Needs needs = N::nothing) { return RegistryRow{kind, {}, needs, {}, nullptr}; }

constexpr RegistryRow kRows[] = {
    // ---- core ----
    tool("shell_exec", make_shell_exec),
    tool("shell_monitor", make_shell_monitor),
    tool("file_read", file_read_row),
    tool("file_delete", file_delete_row),
    tool("file_write", file_write_row),
    tool("glob", glob_row),
    tool("grep", grep_row),
    tool("conversation_update", plain_tool_row<tools::ConversationUpdateTool>),
    step(K::edit_format_tools),
    step(K::select_read_tool),
    tool("todo_create", todo_tool_row<tools::TodoCreateTool>, N::todo_store),
    tool("todo_update", todo_tool_row<tools::TodoUpdateTool>, N::todo_store),
    tool("todo_list", todo_tool_row<tools::TodoListTool>, N::todo_store),
    tool("todo_complete", todo_tool_row<tools::TodoCompleteTool>, N::todo_store),
    tool("todo_delete", todo_tool_row<tools::TodoDeleteTool>, N::todo_store),
    tool("flag_important", plain_tool_row<tools::FlagImportantTool>),
    tool("pushd", pushd_row),
    tool("popd", popd_row),
    tool("job_block", plain_tool_row<tools::JobBlockTool>),
    tool("job_status", plain_tool_row<tools::JobStatusTool>),
    tool("list_jobs", plain_tool_row<tools::ListJobsTool>),
    tool("message_subagent", plain_tool_row<tools::MessageSubagentTool>),   // the plain tool
    tool("job_cancel", plain_tool_row<tools::JobCancelTool>),
    tool("job_result", plain_tool_row<tools::JobResultTool>),
    tool("write_plan", plain_tool_row<tools::WritePlanTool>),
    tool("edit_plan", plain_tool_row<tools::EditPlanTool>),
    tool("ask_user_question", ask_user_question_row),
    tool("handoff_plan", plain_tool_row<tools::HandoffPlanTool>),
    tool("compact_context", plain_tool_row<tools::CompactContextTool>),
    tool("switch_facet", plain_tool_row<tools::SwitchFacetTool>),
    tool("shell_service", shell_service_row, N::app_state),
    tool("lsp", lsp_row, N::app_state_lsp_enabled),
    tool("message_subagent", validated_message_subagent_row, N::app_state),   // replaces the plain one
    step(K::retained_formats),
    step(K::scratch_tools, N::app_state),
    tool("skill", skill_row, N::app_state),
    // ---- extensions ----
    step(K::reserved_prefixes),
    step(K::mcp_tools),
    RegistryRow{K::mcp_resource_tool, "mcp_list_resources", N::mcp_configured, {}, mcp_list_resources_row},
    RegistryRow{K::mcp_resource_tool, "mcp_read_resource", N::mcp_configured, {}, mcp_read_resource_row},
    step(K::plugin_tools),
    // ---- finishing ----
    tool("web_search", web_search_row),
    tool("web_fetch", web_fetch_row),
    tool("decision_agent", decision_agent_row),
    step(K::remove_disabled),
    tool("tool_search", make_tool_search, N::tool_search),
    step(K::remove_disabled),
    tool("propose_goal", propose_goal_row, N::app_state),
    tool("read_goal", read_goal_row, N::app_state),
    tool("complete_goal", terminal_goal_row<tools::goal::TerminalGoalTool::Variant::complete>, N::app_state),
    tool("block_goal", terminal_goal_row<tools::goal::TerminalGoalTool::Variant::block>, N::app_state),
    tool("resume_goal", resume_goal_row, N::app_state),
    step(K::remove_disabled),
    tool("tool_flow", tool_flow_row, N::app_state),
    step(K::remove_disabled),
    tool("subagent", subagent_row, N::app_state),
    step(K::remove_disabled),
};

constexpr EditFormatTool kEditFormatTools[] = {
    {"search_replace", "file_edit_search_replace", {}, make_file_edit_search_replace},
    {"hashline", "file_read_hashline", {}, make_file_read_hashline},
    {"hashline", "file_edit_hashline", {}, make_file_edit_hashline},
    {"patch", "patch_edit", {}, make_patch_edit},
};

constexpr std::string_view kEditFormatGroupNames[] = {"file_read", "file_edit_search_replace", "file_edit_hashline",
                                                      "file_read_hashline", "patch_edit"};

template <class Range>
bool contains_registry(const Range& range, std::string_view name) {
  return std::ranges::find(range, name) != std::ranges::end(range);
}

std::ptrdiff_t row_index(RowKind kind) {
  const auto* it = std::ranges::find_if(kRows, [kind](const RegistryRow& r) { return r.kind == kind; });
  return it - std::begin(kRows);
}
// The three stages are consecutive slices of the one table.
std::span<const RegistryRow> core_rows() { return std::span(kRows).first(row_index(K::reserved_prefixes)); }
std::span<const RegistryRow> extension_rows() {
  const auto first = row_index(K::reserved_prefixes);
  return std::span(kRows).subspan(first, row_index(K::plugin_tools) + 1 - first);
}
std::span<const RegistryRow> finishing_rows() { return std::span(kRows).subspan(row_index(K::plugin_tools) + 1); }

bool lsp_enabled(const config::Config& config) { return !config.daemon || config.daemon->lsp.enabled; }

bool needs_met(Needs needs, const RegistryInputs& inputs, const core::ToolExposureConfig& exposure) {
  switch (needs) {
    case N::nothing: return true;
    case N::todo_store: return inputs.app_state != nullptr && inputs.app_state->services.todo_storage != nullptr;
    case N::app_state: return inputs.app_state != nullptr;
    case N::app_state_lsp_enabled: return inputs.app_state != nullptr && lsp_enabled(inputs.config->config);
    case N::mcp_configured: return exposure.mcp_server_count > 0;
    case N::tool_search: return contains_registry(core::always_present_tools(exposure), "tool_search");
  }
  return false;
}

std::string model_edit_format(const RegistryInputs& inputs) {
  return provider_setup::resolve_edit_format(inputs.model.edit_format);
}

std::vector<std::string> retained_formats(const RegistryInputs& inputs) {
  if (!inputs.session_state) return {};
  return inputs.session_state->with([](const core::DurableSessionState& s) {
    return std::vector<std::string>(s.retained_edit_formats.begin(), s.retained_edit_formats.end());
  });
}

// Drops every name under the prefix, in name order; the dropped names.
std::vector<std::string> drop_reserved(ToolRegistry& registry, std::string_view prefix, std::string_view message) {
  std::vector<std::string> dropped;
  for (const auto& [name, tool] : registry)
    if (name.starts_with(prefix)) dropped.push_back(name);
  for (const std::string& name : dropped) {
    registry.erase(name);
    OW_LOG_WARN(kRegistryTarget, message, {"tool", name});
  }
  return dropped;
}

void insert_mcp_tools(ToolRegistry& registry, const SharedMcpServers& servers) {
  if (!servers) return;
  // The map is ordered by server name, so the first server wins a shared synthesized name.
  for (const auto& [server, handle] : *servers) {
    if (!handle) continue;
    for (auto& [name, adapter] : handle->make_tool_adapters_with_names()) {
      if (registry.contains(name)) {
        OW_LOG_WARN(kRegistryTarget,
                    "build_tool_registry_with_extensions_report: MCP synthetic tool name already present; skipping "
                    "duplicate",
                    {"server", server}, {"tool", name});
        continue;
      }
      registry.emplace(std::move(name), std::move(adapter));
    }
  }
}

}  // namespace

// std::string's ordering is char_traits<char>::compare, which compares as unsigned char: bytes.
bool compare_plugin_tool_entries(const PluginToolRegistration& a, const PluginToolRegistration& b) {
  return std::tie(a.plugin.as_str(), a.tool.as_str()) < std::tie(b.plugin.as_str(), b.tool.as_str());
}

namespace {

void insert_plugin_tools(ToolRegistryBuildReport& report, const PluginRegistrations& registrations) {
  if (!registrations) return;
  std::vector<const PluginToolRegistration*> sorted;
  for (const auto& r : *registrations) sorted.push_back(&r);
  std::ranges::stable_sort(sorted, [](const auto* a, const auto* b) { return compare_plugin_tool_entries(*a, *b); });
  for (const PluginToolRegistration* r : sorted) {
    std::string name = core::synth_plugin_tool_name(r->plugin, r->tool);
    if (report.tools.contains(name)) {
      OW_LOG_WARN(kRegistryTarget,
                  "build_tool_registry_with_extensions_report: plugin synthetic tool name already present; skipping "
                  "duplicate",
                  {"plugin", r->plugin.as_str()}, {"tool", r->tool.as_str()}, {"synthesized", name});
      report.skipped_plugin_collisions.push_back(std::move(name));
      continue;
    }
    std::shared_ptr<core::Tool> tool = r->make_tool ? r->make_tool() : nullptr;
    if (!tool) continue;
    report.plugin_tool_names.insert(name);
    report.tools.emplace(std::move(name), std::move(tool));
  }
  std::ranges::sort(report.skipped_plugin_collisions);
  const auto dup = std::ranges::unique(report.skipped_plugin_collisions);
  report.skipped_plugin_collisions.erase(dup.begin(), dup.end());
}

// Runs one slice of the table over the registry.
void run_rows(std::span<const RegistryRow> rows, ToolRegistryBuildReport& report, const RegistryInputs& inputs,
              const ShellBehavior& shell) {
  const core::ToolExposureConfig exposure = exposure_config(inputs.config->config);
  ToolRegistry& registry = report.tools;
  const BuildContext context{inputs, shell, registry};
  for (const RegistryRow& row : rows) {
    if (!row.waits_for.empty() || !needs_met(row.needs, inputs, exposure)) continue;
    switch (row.kind) {
      case K::tool:
        if (std::shared_ptr<core::Tool> made = row.make(context)) registry.insert_or_assign(std::string(row.name), std::move(made));
        break;
      case K::edit_format_tools: insert_edit_format_tools(registry, model_edit_format(inputs)); break;
      case K::select_read_tool: select_read_tool(registry, model_edit_format(inputs), {}); break;
      case K::retained_formats: {
        const std::vector<std::string> retained = retained_formats(inputs);
        for (const std::string& format : retained) insert_edit_format_tools(registry, format);
        select_read_tool(registry, model_edit_format(inputs), retained);
        break;
      }
      case K::scratch_tools: {
        // The trio follows the model's format; a session without a scratch area has none.
        const std::shared_ptr<protections::ScratchSpace> scratch = inputs.app_state->guards.scratch_space.get();
        if (!scratch) break;
        const std::vector<std::string> disabled = exposure.disabled_tools.value_or(std::vector<std::string>{});
        tools::scratch::reconcile_scratch_tools_for_format(registry, scratch, model_edit_format(inputs), disabled);
        break;
      }
      case K::reserved_prefixes:
        report.dropped_reserved_mcp = drop_reserved(
            registry, "mcp__", "build_tool_registry_with_extensions_report: core tool name uses reserved 'mcp__' prefix; dropped");
        report.dropped_reserved_plugin = drop_reserved(
            registry, "plugin__",
            "build_tool_registry_with_extensions_report: core tool name uses reserved 'plugin__' prefix; dropped");
        break;
      case K::mcp_tools: insert_mcp_tools(registry, inputs.mcp); break;
      case K::mcp_resource_tool:
        if (registry.contains(row.name)) {
          OW_LOG_WARN(kRegistryTarget,
                      "build_tool_registry_with_extensions_report: MCP resource tool name collides with existing "
                      "entry; resource tool not registered",
                      {"tool", row.name});
        } else {
          registry.emplace(std::string(row.name), row.make(context));
        }
        break;
      case K::plugin_tools: insert_plugin_tools(report, inputs.plugins); break;
      case K::remove_disabled: core::remove_disabled_tools(registry, exposure); break;
    }
  }
}

bool is_native_tool(std::string_view name) {
  return std::ranges::any_of(kRows, [name](const RegistryRow& r) { return r.make && r.name == name; }) ||
         std::ranges::any_of(kEditFormatTools, [name](const EditFormatTool& t) { return t.make && t.name == name; });
}

ShellBehavior shell_for(const RegistryInputs& inputs) { return shell_behavior_from_config(inputs.config->config); }

}  // namespace

void set_subagent_tool_factory(SubagentToolFactory factory) { g_subagent_tool_factory.store(factory); }
SubagentToolFactory subagent_tool_factory() { return g_subagent_tool_factory.load(); }

rt::Task<std::expected<void, NativeAffordanceError>> validate_native_tools(SharedToolRegistry registry) {
  std::vector<core::ToolDefinition> definitions;
  for (const auto& [name, tool] : *registry) {   // in name order
    if (!tool || !is_native_tool(name)) continue;
    definitions.push_back(co_await tool->definition());
  }
  auto checked = permissions::validate_native_tool_affordances_against_registry(definitions);
  if (!checked) co_return std::unexpected(NativeAffordanceError{checked.error().display()});
  co_return std::expected<void, NativeAffordanceError>();
}

std::string_view label(McpTransport transport) { return transport == McpTransport::stdio ? "stdio" : "http"; }

std::string_view label(McpServerState state) {
  switch (state) {
    case McpServerState::connected: return "connected";
    case McpServerState::disconnected: return "disconnected";
    case McpServerState::reconnecting: return "reconnecting";
    case McpServerState::disabled: return "disabled";
  }
  return "disconnected";
}

std::span<const RegistryRow> registry_rows() { return kRows; }
std::span<const EditFormatTool> edit_format_tools() { return kEditFormatTools; }

std::vector<std::string> pending_rows() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name, std::string_view waits_for) {
    out.push_back(std::string(name).append(" (waits for ").append(waits_for).append(")"));
  };
  for (const RegistryRow& row : kRows) {
    if (row.waits_for.empty()) continue;
    add(row.kind == K::scratch_tools ? std::string_view("scratch_*") : row.name, row.waits_for);
  }
  for (const EditFormatTool& t : kEditFormatTools)
    if (!t.waits_for.empty()) add(t.name, t.waits_for);
  return out;
}

core::ToolExposureConfig exposure_config(const config::Config& config) {
  core::ToolExposureConfig out;
  for (const auto& [name, model] : config.models) out.model_tool_loadings.push_back(model.tool_loading);
  out.mcp_server_count = config.mcp_servers.size();
  if (config.daemon) out.disabled_tools = config.daemon->disabled_tools;
  return out;
}

void insert_edit_format_tools(ToolRegistry& registry, std::string_view format) {
  for (const EditFormatTool& t : kEditFormatTools) {
    if (t.format != format || !t.make || registry.contains(t.name)) continue;
    registry.emplace(std::string(t.name), t.make());
  }
}

void remove_edit_format_tools(ToolRegistry& registry, std::string_view format) {
  for (const EditFormatTool& t : kEditFormatTools)
    if (t.format == format) registry.erase(std::string(t.name));
}

void select_read_tool(ToolRegistry& registry, std::string_view primary_format,
                      std::span<const std::string> retained_formats) {
  if (primary_format == "hashline" || contains_registry(retained_formats, "hashline")) {
    registry.erase("file_read");
    insert_edit_format_tools(registry, "hashline");
    return;
  }
  registry.erase("file_read_hashline");
  registry.insert_or_assign("file_read", make_file_read());
}

ToolRegistry build_core_tool_registry(const RegistryInputs& inputs) {
  const ShellBehavior shell = shell_for(inputs);
  ToolRegistryBuildReport report;
  run_rows(core_rows(), report, inputs, shell);
  return std::move(report.tools);
}

ToolRegistryBuildReport merge_extension_tools(ToolRegistry core, const RegistryInputs& inputs) {
  const ShellBehavior shell;   // no extension row builds a shell tool
  ToolRegistryBuildReport report;
  report.tools = std::move(core);
  run_rows(extension_rows(), report, inputs, shell);
  return report;
}

rt::Task<std::expected<ToolRegistry, NativeAffordanceError>> finish_tool_registry(ToolRegistry registry,
                                                                                  RegistryInputs inputs) {
  const ShellBehavior shell;   // no finishing row builds a shell tool
  ToolRegistryBuildReport report;
  report.tools = std::move(registry);
  run_rows(finishing_rows(), report, inputs, shell);
  auto shared = std::make_shared<const ToolRegistry>(std::move(report.tools));
  OW_CO_TRY(std::ignore, co_await validate_native_tools(shared));
  co_return *shared;
}

ToolRegistryBuildReport assemble_tool_registry(const RegistryInputs& inputs) {
  ToolRegistryBuildReport report = merge_extension_tools(build_core_tool_registry(inputs), inputs);
  const ShellBehavior shell;   // no finishing row builds a shell tool
  run_rows(finishing_rows(), report, inputs, shell);
  std::erase_if(report.plugin_tool_names, [&report](const std::string& name) { return !report.tools.contains(name); });
  return report;
}

rt::Task<std::expected<ToolRegistryBuildReport, NativeAffordanceError>> build_tool_registry_with_extensions_report(
    RegistryInputs inputs) {
  auto report = std::make_shared<ToolRegistryBuildReport>(assemble_tool_registry(inputs));
  auto shared = std::make_shared<const ToolRegistry>(report->tools);
  OW_CO_TRY(std::ignore, co_await validate_native_tools(shared));
  co_return std::move(*report);
}

bool is_edit_format_group_name(std::string_view name) { return contains_registry(kEditFormatGroupNames, name); }

bool is_read_tool_name(std::string_view name) { return core::is_file_read_tool(name); }

void warn_unresolved_facet_tools(std::span<const FacetTools> facets, const ToolRegistry& registry) {
  for (const FacetTools& facet : facets) {
    for (const std::string& tool : facet.tools) {
      if (facet_tool_resolves(tool, registry)) continue;
      OW_LOG_WARN(kRegistryTarget,
                  "facet declares a tool that is not present in the tool registry; calls to it will fail (possible "
                  "typo in ostrawind.tools, or an extension/MCP tool that is not loaded)",
                  {"facet", facet.facet}, {"tool", tool});
    }
  }
}

}  // namespace ow::daemon::tool_registry

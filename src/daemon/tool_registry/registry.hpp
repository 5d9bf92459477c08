// The session's tool registry: one ordered table of rows that builds the built-in tools, merges
// the extension tools (MCP servers, plugins) and finishes with the network, search, goal, flow
// and sub-agent tools, the disabled-tool filter and the check of the built-in schemas. Order is
// behaviour: a later insert replaces an earlier one, so the table is the single source of it.
// A tool whose implementation has not landed keeps its row, marked with the subsystem it waits
// for, and is skipped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/effective_config.hpp"
#include "core/catalog/plugin.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/durable_state.hpp"
#include "core/tool/tool.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tool_registry {

using ToolRegistry = core::ToolMap;
using SharedToolRegistry = std::shared_ptr<const ToolRegistry>;

// ---- The extension interface of MCP servers ----
enum class McpTransport : std::uint8_t { stdio, http };
enum class McpServerState : std::uint8_t { connected, disconnected, reconnecting, disabled };
std::string_view label(McpTransport transport);
std::string_view label(McpServerState state);

struct McpServerStatus {
  McpTransport transport = McpTransport::stdio;
  McpServerState state = McpServerState::disconnected;
  std::optional<std::vector<std::string>> tool_names;   // the current catalog; none when unknown
};

class McpServer {
 public:
  virtual ~McpServer() = default;
  // ("mcp__<server>__<tool>", adapter) in the server's catalog order.
  virtual std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> make_tool_adapters_with_names() const = 0;
  // Read under the handle's own lock.
  virtual McpServerStatus status() const = 0;
};
using McpServerMap = std::map<std::string, std::shared_ptr<const McpServer>, std::less<>>;
using SharedMcpServers = std::shared_ptr<const McpServerMap>;

// ---- The extension interface of plugins ----
struct PluginToolRegistration {
  core::PluginNameV1 plugin;
  core::PluginToolNameV1 tool;
  std::string description;
  // Binds the tool to the plugin runtime.
  std::function<std::shared_ptr<core::Tool>()> make_tool;
};
using PluginRegistrations = std::shared_ptr<const std::vector<PluginToolRegistration>>;
// The order plugin tools register in (a stable sort with this): plugin name, then tool name,
// each compared byte by byte, so "Zeta" sorts before "alpha" and "fs" before "fs2".
bool compare_plugin_tool_entries(const PluginToolRegistration& a, const PluginToolRegistration& b);

// ---- Inputs ----
struct RegistryInputs {
  std::shared_ptr<const config::EffectiveConfig> config;
  config::ModelConfig model;   // the model that governs the session
  std::filesystem::path sessions_root;
  core::SessionId session_id;
  // Its retained edit formats are read under its lock; null reads none.
  std::shared_ptr<const rt::Locked<core::DurableSessionState>> session_state;
  std::shared_ptr<state::AppState> app_state;   // null for exec and doctor
  // The caller's services tool_search reads; its registry is filled by the build.
  core::MainSessionSearchSource search;
  SharedMcpServers mcp;              // null: no servers
  PluginRegistrations plugins;       // null: none
};

struct ToolRegistryBuildReport {
  std::vector<std::string> dropped_reserved_mcp;
  std::vector<std::string> dropped_reserved_plugin;
  std::vector<std::string> skipped_plugin_collisions;
  ToolRegistry tools;
  std::set<std::string, std::less<>> plugin_tool_names;
};

// The built-in schemas disagree with the affordance table: an internal invariant; the daemon
// stops with display().
struct NativeAffordanceError {
  std::string detail;
  std::string display() const { return "native tool affordance metadata validation failed: " + detail; }
};

// ---- The ordered table ----
enum class RowKind : std::uint8_t {
  tool,               // insert (replacing) the named tool
  edit_format_tools,  // the model format's group
  select_read_tool,   // with the model format, no retained formats
  retained_formats,   // the session's retained formats' groups, then the read tool again
  scratch_tools,      // the scratch adapters of the current format
  reserved_prefixes,  // drop core names under mcp__ and plugin__
  mcp_tools,          // every server's adapters, servers in name order; the first wins
  mcp_resource_tool,  // insert unless the name is taken
  plugin_tools,       // the plugin registrations; a taken name is a collision
  remove_disabled,
};
enum class Needs : std::uint8_t { nothing, todo_store, app_state, app_state_lsp_enabled, mcp_configured, tool_search };

struct BuildContext;
using ToolFactory = std::shared_ptr<core::Tool> (*)(const BuildContext&);

struct RegistryRow {
  RowKind kind = RowKind::tool;
  std::string_view name;        // RowKind::tool and mcp_resource_tool
  Needs needs = Needs::nothing;
  std::string_view waits_for;   // not empty: the subsystem the tool waits for; skipped until it lands
  ToolFactory make = nullptr;
};

// The whole table: the core rows, the extension rows, the finishing rows.
std::span<const RegistryRow> registry_rows();

// The edit-format tools are stateless.
using EditToolFactory = std::shared_ptr<core::Tool> (*)();
struct EditFormatTool {
  std::string_view format;
  std::string_view name;
  std::string_view waits_for;
  EditToolFactory make = nullptr;
};
// search_replace, hashline (read and edit), patch; any other format provides nothing.
std::span<const EditFormatTool> edit_format_tools();

// "<tool> (waits for <subsystem>)" for every pending row of both tables, in table order.
std::vector<std::string> pending_rows();

// ---- Building ----
core::ToolExposureConfig exposure_config(const config::Config& config);

ToolRegistry build_core_tool_registry(const RegistryInputs& inputs);
// Reserved prefixes, MCP tools, MCP resource tools and plugin tools over a core registry.
ToolRegistryBuildReport merge_extension_tools(ToolRegistry core, const RegistryInputs& inputs);
rt::Task<std::expected<ToolRegistry, NativeAffordanceError>> finish_tool_registry(ToolRegistry registry,
                                                                                  RegistryInputs inputs);
// Every row of the table without the schema check, for synchronous callers.
ToolRegistryBuildReport assemble_tool_registry(const RegistryInputs& inputs);
// The built-in tools' schemas against the affordance table.
rt::Task<std::expected<void, NativeAffordanceError>> validate_native_tools(SharedToolRegistry registry);
// assemble_tool_registry, then the schema check.
rt::Task<std::expected<ToolRegistryBuildReport, NativeAffordanceError>> build_tool_registry_with_extensions_report(
    RegistryInputs inputs);

void insert_edit_format_tools(ToolRegistry& registry, std::string_view format);
void remove_edit_format_tools(ToolRegistry& registry, std::string_view format);
void select_read_tool(ToolRegistry& registry, std::string_view primary_format,
                      std::span<const std::string> retained_formats);

// ---- Facet check ----
struct FacetTools {
  std::string facet;
  std::vector<std::string> tools;   // in declaration order
};
bool is_edit_format_group_name(std::string_view name);
// file_read, file_read_hashline and their scratch adapters.
bool is_read_tool_name(std::string_view name);
// Whether a facet may name the tool: registered, a scratch tool, or an edit-format group name
// (the read tools only when the registry has a read tool). Any map keyed by tool name.
template <class Map>
bool facet_tool_resolves(std::string_view name, const Map& registry) {
  if (core::is_scratch_tool_name(name)) return true;
  if (is_edit_format_group_name(name)) {
    const bool has_read_tool = registry.contains("file_read") || registry.contains("file_read_hashline");
    if (has_read_tool || !is_read_tool_name(name)) return true;
  }
  return registry.contains(name);
}
// Facets in the registry's list order; one warning per unresolvable name.
void warn_unresolved_facet_tools(std::span<const FacetTools> facets, const ToolRegistry& registry);

}  // namespace ow::daemon::tool_registry

// The shared rules of tool exposure: which tools are always present, whether a tool is sent to
// the model or listed in the deferred catalog, the removal filters of registry builders and
// the expansion of tool-list shorthands.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool/tool_loading.hpp"

namespace ow::core {

class Tool;
using ToolMap = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

// The name-level deny test of the permission rules.
class PermissionEvaluator {
 public:
  virtual ~PermissionEvaluator() = default;
  // True when the rules deny the tool by name; never for `switch_facet`.
  virtual bool name_is_denied(std::string_view tool_name) const = 0;
};

// What the exposure rules read of the effective configuration.
struct ToolExposureConfig {
  std::vector<ToolLoading> model_tool_loadings;   // one per configured model
  std::size_t mcp_server_count = 0;
  std::optional<std::vector<std::string>> disabled_tools;   // daemon.disabled_tools
};

// Never removed by daemon.disabled_tools.
inline constexpr std::string_view kReservedTools[] = {"exit_tool", "progress_update", "exec_structured_output",
                                                      "tool_search"};
// Removed from the non-interactive exec registry.
inline constexpr std::string_view kExecIncompatibleTools[] = {"ask_user_question", "handoff_plan", "switch_facet",
                                                              "conversation_update"};
// What "tag!ALL" stands for, in this order.
std::span<const std::string_view> builtin_tool_names();

// "tool_search", "mcp_list_resources", "mcp_read_resource", leaving out what is not present.
std::vector<std::string> always_present_tools(const ToolExposureConfig& config);

struct ExposureInputs {
  std::span<const std::string> effective;   // the facet's list after allow/deny, with extra tools
  std::span<const std::string> direct;      // always sent in full
  std::span<const std::string> always_present;
  const std::set<std::string, std::less<>>* revealed = nullptr;   // revealed by tool_search
  const PermissionEvaluator* permissions = nullptr;               // null: nothing denied
  ToolLoading loading = ToolLoading::Eager;
};

// The tool's definition is sent to the model.
bool is_exposed(std::string_view name, const ExposureInputs& in);
// Not sent, but listed in the deferred catalog that tool_search searches.
bool is_in_catalog(std::string_view name, const ExposureInputs& in);

// Removes every configured disabled tool except the reserved ones; absent names are ignored.
void remove_disabled_tools(ToolMap& tools, const ToolExposureConfig& config);
void filter_exec_incompatible_tools(ToolMap& tools);

// Expands "tag!ALL", "tag!ALL_PLUGINS", "tag!ALL_MCP" and MCP server shorthands; first
// occurrence wins; "tool_search" only when tool search is allowed.
std::vector<std::string> expand_tool_shorthands(std::span<const std::string> names,
                                                const std::optional<std::vector<std::string>>& mcp_tool_names,
                                                const std::optional<std::vector<std::string>>& plugin_tool_names,
                                                bool tool_search_allowed);

// The server of an "mcp__<server>" shorthand: not empty and without "__".
std::optional<std::string_view> parse_mcp_server_shorthand(std::string_view name);
// "mcp__<server>__<tool>" split at the first "__" after the prefix; both parts non-empty.
std::optional<std::pair<std::string_view, std::string_view>> parse_synth_tool_name(std::string_view name);
// "mcp__" + server + "__" + tool, nothing escaped.
std::string synth_tool_name(std::string_view server, std::string_view tool);
// The names no block-list entry hides, in input order. An entry without "*" is an exact name;
// each "*" of one that has any matches any run of bytes, and a fixed last segment may not
// overlap what the earlier segments consumed.
std::vector<std::string> filter_tools(std::span<const std::string> names, std::span<const std::string> block_list);

}  // namespace ow::core

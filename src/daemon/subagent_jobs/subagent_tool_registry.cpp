#include "daemon/subagent_jobs/subagent_tool.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/subagent_exit/exit_tool.hpp"
#include "daemon/subagent_jobs/subagent_tool_steps.hpp"
#include "daemon/subagent_launch/subagent_input.hpp"
#include "daemon/subagent_launch/tools_projection.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "daemon/tools/todo_tools.hpp"

namespace ow::daemon::subagent {

using namespace tool_detail;

namespace {

constexpr std::string_view kRegistryTarget = "ostrawind_daemon::server::subagent_tool_registry";

constexpr std::array<std::string_view, 4> kNeverInherited = {"switch_facet", "tool_search", "subagent",
                                                             "message_subagent"};
constexpr std::array<std::string_view, 5> kJobTools = {"job_status", "job_result", "job_cancel", "job_block",
                                                       "list_jobs"};

}  // namespace

std::shared_ptr<core::ToolMap> build_subagent_tool_registry(const core::ToolMap& parent,
                                                            const PreparedSubagentLaunch& prepared,
                                                            const std::set<std::string>& denied,
                                                            const std::shared_ptr<services::TodoStorage>& todos,
                                                            const tools::SharedProgressLedger& progress,
                                                            const std::string& handle) {
  const std::set<std::string>& allowed = prepared.tools.effective_tools;
  auto map = std::make_shared<core::ToolMap>();
  for (const std::string& name : allowed) {
    if (listed(kNeverInherited, name) || denied.contains(name)) continue;
    if (listed(kTodoTools, name)) {
      if (!todos) continue;
      const todo_store::TodoStorage store(todos->dir());
      std::shared_ptr<core::Tool> tool;
      if (name == "todo_create") tool = std::make_shared<tools::TodoCreateTool>(store);
      else if (name == "todo_update") tool = std::make_shared<tools::TodoUpdateTool>(store);
      else if (name == "todo_complete") tool = std::make_shared<tools::TodoCompleteTool>(store);
      else if (name == "todo_delete") tool = std::make_shared<tools::TodoDeleteTool>(store);
      else tool = std::make_shared<tools::TodoListTool>(store);
      map->insert_or_assign(name, std::move(tool));
      continue;
    }
    auto it = parent.find(name);
    if (it == parent.end() || !it->second || it->second->excluded_from_subagents()) continue;
    map->insert_or_assign(name, it->second);
  }
  for (std::string_view name : kJobTools) {
    const std::string n(name);
    if (!allowed.contains(n) || denied.contains(n)) continue;
    if (auto it = parent.find(n); it != parent.end() && it->second) map->insert_or_assign(n, it->second);
  }
  // The nested `subagent` tool is made by the run, over the sub-agent's own facet.
  if (prepared.definition.allow_subagent_spawn && allowed.contains(std::string(kSubagentToolName)))
    map->insert_or_assign(std::string(kSubagentToolName), nullptr);
  if (prepared.definition.exit_tool_schema && allowed.contains(std::string(kExitToolName)))
    map->insert_or_assign(std::string(kExitToolName), std::make_shared<ExitTool>(*prepared.definition.exit_tool_schema));
  if (allowed.contains("progress_update"))
    map->insert_or_assign("progress_update", std::make_shared<tools::ProgressUpdateTool>(progress, false));
  map->erase("switch_facet");
  // A search over the sub-agent's own tools, for a model that loads tools on demand.
  if (prepared.config && allowed.contains("tool_search") &&
      subagent_supports_tool_search(*prepared.config, prepared.selection.model.model)) {
    const std::vector<std::string> undefer = subagent_facet_undefer(prepared.tools);
    rebuild_subagent_tool_search(*map, subagent_facet_tools(prepared.tools),
                                 std::set<std::string>(undefer.begin(), undefer.end()));
  }
  std::vector<std::string> names;
  for (const auto& [name, tool] : *map) names.push_back(name);
  OW_LOG_INFO(kRegistryTarget, "subagent runtime tool registry built", {"subagent_handle", handle},
              {"subagent_type", prepared.definition.name}, {"tools", fmt::format("{}", fmt::join(names, ","))});
  return map;
}

void rebuild_subagent_tool_search(core::ToolMap& registry, std::vector<std::string> facet_tools,
                                  const std::set<std::string>& undefer) {
  registry.erase("tool_search");
  core::SubagentSearchSource source;
  source.names = std::move(facet_tools);
  std::sort(source.names.begin(), source.names.end());
  source.excluded.assign(undefer.begin(), undefer.end());
  source.registry = registry;   // a slot still waiting for its tool is skipped by the search
  registry.insert_or_assign("tool_search", std::make_shared<core::ToolSearchTool>(std::move(source)));
}

bool reconcile_subagent_scratch_tools(core::ToolMap& tools, std::vector<std::string>& facet_tools,
                                      std::set<std::string>& undefer, const core::ToolMap& session_registry,
                                      const std::vector<std::string>& eligible) {
  if (tools::scratch::registered_scratch_tool_names(tools) == eligible) return false;
  for (std::string_view name : kScratchTools) {
    const std::string n(name);
    tools.erase(n);
    undefer.erase(n);
    std::erase(facet_tools, n);
  }
  for (const std::string& name : eligible) {
    auto it = session_registry.find(name);
    if (it == session_registry.end() || !it->second) continue;
    tools.insert_or_assign(name, it->second);
    facet_tools.push_back(name);
  }
  return true;
}

}  // namespace ow::daemon::subagent

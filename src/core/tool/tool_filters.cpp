#include "core/tool/tool_filters.hpp"

#include <algorithm>

namespace ow::core {
namespace {

constexpr std::string_view kBuiltinToolNames[] = {
    "ask_user_question", "block_goal", "compact_context", "complete_goal", "conversation_update", "decision_agent",
    "edit_plan", "file_edit_hashline", "file_edit_search_replace", "file_read", "file_read_hashline", "file_delete",
    "file_write", "flag_important", "glob", "grep", "handoff_plan", "job_block", "job_cancel", "job_result",
    "job_status", "list_jobs", "lsp", "message_subagent", "patch_edit", "popd", "propose_goal", "pushd", "read_goal",
    "resume_goal", "scratch_file_edit_hashline", "scratch_file_edit_search_replace", "scratch_file_read",
    "scratch_file_read_hashline", "scratch_file_write", "scratch_patch_edit", "shell_exec", "shell_monitor",
    "shell_service", "skill", "subagent", "todo_complete", "todo_create", "todo_delete", "todo_list", "todo_update",
    "tool_flow", "web_fetch", "web_search", "write_plan"};

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool denied(std::string_view name, const ExposureInputs& in) {
  return in.permissions && in.permissions->name_is_denied(name);
}

bool revealed(std::string_view name, const ExposureInputs& in) {
  return in.revealed && in.revealed->contains(name);
}

}  // namespace

std::span<const std::string_view> builtin_tool_names() { return kBuiltinToolNames; }

std::vector<std::string> always_present_tools(const ToolExposureConfig& config) {
  const bool deferred = std::find(config.model_tool_loadings.begin(), config.model_tool_loadings.end(),
                                  ToolLoading::NativeDeferred) != config.model_tool_loadings.end();
  const bool mcp = config.mcp_server_count > 0;
  std::vector<std::string> out;
  if (deferred || mcp) out.emplace_back("tool_search");
  if (mcp) {
    out.emplace_back("mcp_list_resources");
    out.emplace_back("mcp_read_resource");
  }
  return out;
}

bool is_exposed(std::string_view name, const ExposureInputs& in) {
  if (in.loading == ToolLoading::NoTools) return false;
  if (!contains(in.effective, name)) return false;
  if (denied(name, in)) return false;
  if (contains(in.direct, name)) return true;
  if (contains(in.always_present, name)) return true;
  return in.loading == ToolLoading::Eager || revealed(name, in);
}

bool is_in_catalog(std::string_view name, const ExposureInputs& in) {
  if (in.loading != ToolLoading::NativeDeferred) return false;
  if (!contains(in.effective, name)) return false;
  if (denied(name, in)) return false;
  if (contains(in.direct, name)) return false;
  if (contains(in.always_present, name)) return false;
  return !revealed(name, in);
}

void remove_disabled_tools(ToolMap& tools, const ToolExposureConfig& config) {
  if (!config.disabled_tools) return;
  for (const std::string& name : *config.disabled_tools) {
    if (std::find(std::begin(kReservedTools), std::end(kReservedTools), name) != std::end(kReservedTools)) continue;
    if (auto it = tools.find(name); it != tools.end()) tools.erase(it);
  }
}

void filter_exec_incompatible_tools(ToolMap& tools) {
  for (std::string_view name : kExecIncompatibleTools)
    if (auto it = tools.find(name); it != tools.end()) tools.erase(it);
}

std::optional<std::string_view> parse_mcp_server_shorthand(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view server = name.substr(kPrefix.size());
  if (server.empty() || server.find("__") != std::string_view::npos) return std::nullopt;
  return server;
}

std::optional<std::pair<std::string_view, std::string_view>> parse_synth_tool_name(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  const auto split = rest.find("__");
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, split);
  std::string_view tool = rest.substr(split + 2);
  if (server.empty() || tool.empty()) return std::nullopt;
  return std::pair{server, tool};
}

std::string synth_tool_name(std::string_view server, std::string_view tool) {
  std::string name = "mcp__";
  name.append(server).append("__").append(tool);
  return name;
}

namespace {

struct BlockGlob {
  std::vector<std::string_view> segments;
  bool leading_star = false;
  bool trailing_star = false;
};

bool block_glob_matches(const BlockGlob& glob, std::string_view name) {
  std::size_t cursor = 0;
  const std::size_t count = glob.segments.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view segment = glob.segments[i];
    if (segment.empty()) continue;
    if (i == 0 && !glob.leading_star) {
      if (!name.starts_with(segment)) return false;
      cursor = segment.size();
    } else if (i + 1 == count && !glob.trailing_star) {
      return name.size() >= cursor + segment.size() && name.ends_with(segment);
    } else {
      const auto at = name.find(segment, cursor);
      if (at == std::string_view::npos) return false;
      cursor = at + segment.size();
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> filter_tools(std::span<const std::string> names, std::span<const std::string> block_list) {
  std::set<std::string_view> exact;
  std::vector<BlockGlob> globs;
  for (const std::string& entry : block_list) {
    if (entry.find('*') == std::string::npos) {
      exact.insert(entry);
      continue;
    }
    BlockGlob glob;
    glob.leading_star = entry.front() == '*';
    glob.trailing_star = entry.back() == '*';
    std::string_view rest = entry;
    while (true) {
      const auto star = rest.find('*');
      glob.segments.push_back(rest.substr(0, star));
      if (star == std::string_view::npos) break;
      rest.remove_prefix(star + 1);
    }
    globs.push_back(std::move(glob));
  }
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (exact.contains(name)) continue;
    bool blocked = false;
    for (const BlockGlob& glob : globs)
      if (block_glob_matches(glob, name)) {
        blocked = true;
        break;
      }
    if (!blocked) kept.push_back(name);
  }
  return kept;
}

std::vector<std::string> expand_tool_shorthands(std::span<const std::string> names,
                                                const std::optional<std::vector<std::string>>& mcp_tool_names,
                                                const std::optional<std::vector<std::string>>& plugin_tool_names,
                                                bool tool_search_allowed) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view name) {
    if (name == "tool_search" && !tool_search_allowed) return;
    if (seen.insert(std::string(name)).second) out.emplace_back(name);
  };
  for (const std::string& entry : names) {
    if (entry == "tag!ALL") {
      for (std::string_view n : kBuiltinToolNames) add(n);
    } else if (entry == "tag!ALL_PLUGINS") {
      if (plugin_tool_names)
        for (const auto& n : *plugin_tool_names) add(n);
    } else if (entry == "tag!ALL_MCP") {
      if (mcp_tool_names)
        for (const auto& n : *mcp_tool_names) add(n);
    } else if (auto server = parse_mcp_server_shorthand(entry)) {
      if (mcp_tool_names)
        for (const auto& n : *mcp_tool_names)
          if (auto parts = parse_synth_tool_name(n); parts && parts->first == *server) add(n);
    } else {
      add(entry);
    }
  }
  return out;
}

}  // namespace ow::core

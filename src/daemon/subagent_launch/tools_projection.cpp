#include "daemon/subagent_launch/tools_projection.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"

namespace ow::daemon::subagent {
namespace {

using Names = std::set<std::string>;

constexpr std::array<std::string_view, 11> kAlwaysRemoved = {
    "propose_goal",     "read_goal",        "complete_goal",  "block_goal",    "resume_goal",        "ask_user_question",
    "handoff_plan",     "compact_context",  "message_subagent", "shell_service", "conversation_update"};
constexpr std::array<std::string_view, 5> kEditFormatTools = {"file_read", "file_edit_search_replace",
                                                              "file_edit_hashline", "file_read_hashline", "patch_edit"};
constexpr std::array<std::string_view, 5> kJobTools = {"job_status", "job_result", "job_cancel", "job_block",
                                                       "list_jobs"};

void remove_both(Names& tools, Names& undefer, std::string_view name) {
  tools.erase(std::string(name));
  undefer.erase(std::string(name));
}

void replace_in(Names& set, const std::string& from, const std::string& to) {
  if (set.erase(from) > 0) set.insert(to);
}

std::string names_text(const Names& names) {
  boost::json::array out;
  for (const std::string& n : names) out.emplace_back(n);
  return boost::json::serialize(out);
}
std::string names_text(const std::vector<std::string>& names) { return names_text(Names(names.begin(), names.end())); }

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

SubagentToolProjection project_subagent_tools(const ProjectionInputs& in) {
  const services::SubagentDefinition& d = in.definition;
  // The session's MCP tools as they are now: a server that connects later reaches the next
  // sub-agent. Plugin tools are not published yet.
  std::vector<std::string> mcp_names;
  for (const auto& entry : in.registered)
    if (core::parse_synth_tool_name(entry.first)) mcp_names.push_back(entry.first);
  std::ranges::sort(mcp_names);
  const std::vector<std::string> expanded =
      core::expand_tool_shorthands(d.tools, mcp_names, std::nullopt, in.tool_search_supported);
  Names tools(expanded.begin(), expanded.end());
  Names undefer;
  for (const std::string& name : d.undeferred_tools) {
    if (name == "tool_search" && !in.tool_search_supported) continue;
    undefer.insert(name);
  }
  if (d.inherit_tools) {
    if (in.caller_facet) {
      tools.insert(in.caller_facet->effective_tools.begin(), in.caller_facet->effective_tools.end());
      undefer.insert(in.caller_facet->undeferred_tools.begin(), in.caller_facet->undeferred_tools.end());
    } else {
      OW_LOG_DEBUG(kProjectionTarget,
                   "inherit_tools requested but caller facet not found in registry (likely a concurrent /reload "
                   "removed it); no tools inherited this spawn",
                   {"subagent", d.name}, {"caller_facet", in.caller_facet_name});
    }
  }
  if (tools.erase("switch_facet") + undefer.erase("switch_facet") > 0) {
    OW_LOG_DEBUG(kProjectionTarget,
                 "expected projection: caller facet declared switch_facet via inherit_tools or tag!ALL; removed from "
                 "subagent effective tool set because subagents cannot switch facets by contract",
                 {"subagent", d.name});
  }
  tools.insert(in.eligible_scratch.begin(), in.eligible_scratch.end());
  for (const std::string& denied : d.tools_deny) remove_both(tools, undefer, denied);
  if (!d.allow_subagent_spawn) remove_both(tools, undefer, "subagent");
  const bool has_read = in.registered.contains("file_read");
  const bool has_hashline_read = in.registered.contains("file_read_hashline");
  if (has_hashline_read && !has_read) {
    replace_in(tools, "file_read", "file_read_hashline");
    replace_in(undefer, "file_read", "file_read_hashline");
  } else if (has_read && !has_hashline_read) {
    replace_in(tools, "file_read_hashline", "file_read");
    replace_in(undefer, "file_read_hashline", "file_read");
  }
  for (std::string_view name : kAlwaysRemoved) remove_both(tools, undefer, name);
  for (std::string_view name : kEditFormatTools) {
    if (!in.registered.contains(name)) remove_both(tools, undefer, name);
  }
  for (std::string_view name : tools::scratch::scratch_tool_names()) {
    if (!contains(in.eligible_scratch, name)) remove_both(tools, undefer, name);
  }

  std::shared_ptr<const services::SkillAccess> access =
      skill_registry::compile_skill_access(d.skills_allow, d.skills_deny, d.skills_access_closed);
  bool usable_skill = false;
  if (in.skills) {
    for (const services::SkillDefinition& skill : in.skills->definitions()) {
      usable_skill = usable_skill || (access->permits(skill.name) && !skill.disable_model_invocation);
    }
  }
  if (!usable_skill) remove_both(tools, undefer, "skill");

  for (std::string_view name : kJobTools) tools.insert(std::string(name));
  if (d.exit_tool_schema) tools.insert("exit_tool");
  tools.insert("progress_update");
  if (d.allow_subagent_spawn) tools.insert("subagent");
  if (in.tool_search_supported) tools.insert("tool_search");
  if (usable_skill) tools.insert("skill");

  if (in.disabled_tools) {
    for (const std::string& name : *in.disabled_tools) {
      const bool reserved =
          std::find(std::begin(core::kReservedTools), std::end(core::kReservedTools), name) != std::end(core::kReservedTools);
      if (!reserved) remove_both(tools, undefer, name);
    }
  }
  Names denied;
  if (in.permissions) {
    for (const std::string& name : tools) {
      if (in.permissions->name_is_denied(name)) denied.insert(name);
    }
    for (const std::string& name : denied) remove_both(tools, undefer, name);
  }
  Names dropped;
  for (const std::string& name : undefer) {
    if (!tools.contains(name)) dropped.insert(name);
  }
  if (!dropped.empty()) {
    OW_LOG_WARN(kProjectionTarget,
                "subagent undefer entries dropped because the corresponding tool is not in the effective tool set; "
                "verify the inherited facet or declared tools list includes them",
                {"subagent", d.name}, {"entries", names_text(dropped)});
    for (const std::string& name : dropped) undefer.erase(name);
  }
  if (!denied.empty()) {
    OW_LOG_WARN(kProjectionTarget, "subagent effective tools/undefer entries dropped by permission evaluator (ToolName Deny)",
                {"subagent", d.name}, {"entries", names_text(denied)});
  }
  OW_LOG_INFO(kProjectionTarget, "subagent effective tool projection computed", {"subagent", d.name},
              {"declared_tools", names_text(d.tools)}, {"declared_undefer", names_text(d.undeferred_tools)},
              {"inherit_tools", d.inherit_tools}, {"effective_tools", names_text(tools)},
              {"effective_undefer", names_text(undefer)}, {"denied_by_permission", names_text(denied)},
              {"dropped_for_no_tool", names_text(dropped)}, {"skills_access_closed", d.skills_access_closed});
  return SubagentToolProjection{std::move(access), std::move(tools), std::move(undefer)};
}

SubagentToolProjection compute_effective_subagent_tools(const state::AppState& state,
                                                        const services::SubagentDefinition& definition,
                                                        const core::PermissionEvaluator* permissions,
                                                        bool tool_search_supported, const core::ToolMap& registered,
                                                        std::span<const std::string> eligible_scratch) {
  std::string facet_name = state.session.active_facet.get();
  std::optional<services::FacetDefinition> facet;
  if (definition.inherit_tools) facet = state.services.facet_registry.load()->get(facet_name);
  const auto skills = state.services.skill_registry.load();
  const auto config = state.models.config.load();
  std::optional<std::vector<std::string>> disabled;
  if (config->config.daemon && !config->config.daemon->disabled_tools.empty())
    disabled = config->config.daemon->disabled_tools;
  const ProjectionInputs in{definition, std::move(facet_name), std::move(facet), permissions, tool_search_supported,
                            registered, eligible_scratch, skills.get(), std::move(disabled)};
  return project_subagent_tools(in);
}

bool subagent_supports_tool_search(const config::EffectiveConfig& config, const config::ModelConfig& model) {
  if (model.tool_loading == core::ToolLoading::NativeDeferred) return true;
  const std::vector<std::string> present = core::always_present_tools(tool_registry::exposure_config(config.config));
  return std::find(present.begin(), present.end(), "tool_search") != present.end();
}

std::vector<std::string> subagent_facet_tools(const SubagentToolProjection& projection) {
  return {projection.effective_tools.begin(), projection.effective_tools.end()};
}

std::vector<std::string> subagent_facet_undefer(const SubagentToolProjection& projection) {
  return {projection.effective_undefer.begin(), projection.effective_undefer.end()};
}

std::pair<std::vector<std::string>, std::vector<std::string>> subagent_template_tool_buckets(
    const std::vector<std::string>& tools, const std::vector<std::string>& undefer, std::uint8_t exposure) {
  if (exposure == 0) {
    Names all(tools.begin(), tools.end());
    return {{all.begin(), all.end()}, {}};
  }
  if (exposure != 1) return {};
  const Names tool_set(tools.begin(), tools.end());
  Names first;
  for (const std::string& name : undefer) {
    if (tool_set.contains(name) && !name.starts_with("mcp__")) first.insert(name);
  }
  Names second;
  for (const std::string& name : tools) {
    if (name.starts_with("mcp__") || !first.contains(name)) second.insert(name);
  }
  return {{first.begin(), first.end()}, {second.begin(), second.end()}};
}

bool is_expected_unregistered_tool(std::string_view name, bool has_read_tool) {
  for (std::string_view scratch : tools::scratch::scratch_tool_names()) {
    if (scratch == name) return true;
  }
  if (name == "file_edit_search_replace" || name == "file_edit_hashline" || name == "patch_edit") return true;
  if (name == "file_read" || name == "file_read_hashline") return has_read_tool;
  return false;
}

}  // namespace ow::daemon::subagent

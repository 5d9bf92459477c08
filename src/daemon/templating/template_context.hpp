// TemplateContext: everything a prompt template can see (the active model, the session, the
// tools, skills, sub-agents and MCP servers, project variables and switches), its
// constructors and builder steps, the list helpers that fill it, and its conversion into the
// 39 template variables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/options/text_quote.hpp"
#include "core/state/tool_exposure.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/permission_evaluator.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/services/template_flag_sources.hpp"
#include "daemon/templating/jinja/value.hpp"
#include "daemon/templating/project_vars.hpp"

namespace ow::daemon::templating {

enum class TemplateContextKind { facet, agents_md, subagent, autonomous_classifier };
std::string_view as_str(TemplateContextKind kind);

struct TemplateActivePlan {
  std::string path;
  std::string text;
  friend bool operator==(const TemplateActivePlan&, const TemplateActivePlan&) = default;
};

struct TemplateSkillContext {
  std::string name;
  std::string description;
  friend bool operator==(const TemplateSkillContext&, const TemplateSkillContext&) = default;
};

struct TemplateSubagentContext {
  std::string name;
  std::string description;
  friend bool operator==(const TemplateSubagentContext&, const TemplateSubagentContext&) = default;
};

struct TemplateToolLibraryEntry {
  std::string name;
  std::string description;
  std::optional<std::string> example;
  bool native_schema = false;
  std::optional<std::string> guidance_uri;
  friend bool operator==(const TemplateToolLibraryEntry&, const TemplateToolLibraryEntry&) = default;
};

struct TemplateModelGroupContext {
  std::string name;
  std::uint32_t ordinal = 0;
  std::uint32_t count = 0;
  friend bool operator==(const TemplateModelGroupContext&, const TemplateModelGroupContext&) = default;
};

struct TemplateSubagentBatchContext {
  std::uint32_t ordinal = 0;
  std::uint32_t count = 0;
  friend bool operator==(const TemplateSubagentBatchContext&, const TemplateSubagentBatchContext&) = default;
};

struct ConfiguredTemplateFlags {
  bool web_search_available = false;
  bool decision_agent_available = false;
  std::uint8_t spice_level = 1;
  static ConfiguredTemplateFlags resolve(const services::TemplateFlagSources& configuration);
  friend bool operator==(const ConfiguredTemplateFlags&, const ConfiguredTemplateFlags&) = default;
};

enum class ModelFamily { claude, openai, gemini, other };
// "claude", "openai", "gemini" or "other".
std::string_view model_variant_name(ModelFamily family);

// What the context needs of the active model.
struct ActiveModelDescriptor {
  ModelFamily family = ModelFamily::other;
  std::string name;
  std::string provider;
  std::string model_id;
  std::string tool_name_prefix;   // the provider's setting, empty when unset
  std::uint32_t max_tool_batch_size = 8;
};

struct TemplateModelContext {
  std::string model_variant;
  std::string model_name;
  std::string model_provider;
  std::string model_id;
  std::string tool_name_prefix;
  std::uint32_t max_tool_batch_size = 8;
};

TemplateModelContext template_model_context(const ActiveModelDescriptor& model);

// The seven lists, in the order the constructors take them.
struct TemplateLists {
  std::vector<std::string> available_tools;
  std::vector<std::string> available_undeferred_tools;
  std::vector<std::string> available_deferred_tools;
  std::vector<TemplateToolLibraryEntry> tool_library;
  std::vector<std::string> available_mcp_servers;
  std::vector<TemplateSubagentContext> available_subagents;
  std::vector<TemplateSkillContext> available_skills;
};

// Source control kind of a directory: "git", "jj", "sl" or "none".
std::string detect_source_control_kind(const std::filesystem::path& directory);

struct TemplateContext {
  TemplateContextKind kind = TemplateContextKind::facet;
  std::string model_variant;
  std::string model_name;
  std::string model_provider;
  std::string model_id;
  std::uint32_t max_tool_batch_size = 8;
  std::optional<std::string> facet_name;
  std::optional<std::string> subagent_name;
  std::optional<std::string> prompt;
  std::optional<TemplateSubagentBatchContext> subagent_batch;
  std::optional<TemplateModelGroupContext> model_group;
  std::string project_path;
  std::optional<std::string> session_id;
  std::optional<std::string> current_date;
  std::string cwd;
  std::optional<std::uint32_t> daemon_pid;
  std::uint8_t spice_level = 1;
  bool is_non_interactive = false;
  bool render_math_as_unicode = false;
  std::vector<std::string> available_tools;
  std::vector<std::string> available_undeferred_tools;
  std::vector<std::string> available_deferred_tools;
  std::vector<TemplateToolLibraryEntry> tool_library;
  std::vector<std::string> available_mcp_servers;
  std::vector<TemplateSubagentContext> available_subagents;
  std::vector<TemplateSkillContext> available_skills;
  ProjectVars project_vars;
  bool supports_vision = false;
  bool can_read_images = false;
  bool auto_drain_notifications = false;
  bool plan_integration_enabled = false;
  bool web_search_available = false;
  bool decision_agent_available = false;
  std::string source_control;
  std::string harness_type;
  std::vector<std::string> orchestrators;
  std::optional<TemplateActivePlan> active_plan;
  bool scratch_space_enabled = false;
  std::optional<std::string> scratch_space_path;
  // Not a variable: the provider's tool-name prefix for `tool_name`.
  std::string tool_name_prefix;

  static TemplateContext facet(const TemplateModelContext& model, std::optional<std::string> facet_name,
                               std::optional<std::string> prompt, std::string project_path, TemplateLists lists,
                               ProjectVars project_vars);
  static TemplateContext subagent(const TemplateModelContext& model, std::optional<std::string> facet_name,
                                  std::optional<std::string> subagent_name, std::optional<std::string> prompt,
                                  std::string project_path, std::string working_directory, TemplateLists lists,
                                  ProjectVars project_vars);
  static TemplateContext agents_md(const TemplateModelContext& model, std::optional<std::string> facet_name,
                                   std::string project_path, TemplateLists lists, ProjectVars project_vars);

  TemplateContext with_prompt(std::optional<std::string> prompt) &&;
  TemplateContext with_active_plan(std::optional<TemplateActivePlan> plan) &&;
  TemplateContext with_scratch_space(std::optional<std::string> path) &&;
  TemplateContext with_client_context(std::string harness_type, std::vector<std::string> orchestrators) &&;
  TemplateContext with_session_orientation(std::string session_id, std::optional<std::string> current_date,
                                           std::optional<std::uint32_t> daemon_pid) &&;
  TemplateContext with_subagent_launch_metadata(std::uint32_t ordinal, std::uint32_t count,
                                                std::optional<TemplateModelGroupContext> model_group) &&;

  // The 39 variables in table order; `project_vars` becomes a fresh object with its own
  // missing-path tracker.
  jinja::Value::Map to_variables() const;
};

// For rendering a skill body: the name becomes `facet_name` (or `subagent_name` for the
// sub-agent kind); model strings stay empty and the batch size is 8.
TemplateContext skill_template_context(TemplateContextKind kind, std::string name, std::string project_path,
                                       std::vector<TemplateSkillContext> skills, ProjectVars project_vars,
                                       bool auto_drain_notifications, bool is_non_interactive,
                                       const ConfiguredTemplateFlags& flags, std::string tool_name_prefix);

// A library entry as templates see it (`get_tool` answers with this map).
jinja::Value tool_library_entry_value(const TemplateToolLibraryEntry& entry);

// The guidance file of a tool, from the fixed table.
std::optional<std::string> tool_guidance_uri(std::string_view tool_name);

std::vector<std::string> exposure_tool_names(const core::ToolExposurePlan& plan);
std::vector<std::string> exposure_undeferred_tool_names(const core::ToolExposurePlan& plan);
std::vector<std::string> exposure_deferred_tool_names(const core::ToolExposurePlan& plan);
std::vector<TemplateToolLibraryEntry> exposure_tool_library(const core::ToolExposurePlan& plan);
TemplateToolLibraryEntry tool_definition_library_entry(const core::ToolDefinition& definition);

std::vector<std::string> sorted_mcp_server_names(std::vector<std::string> names);
std::vector<TemplateSubagentContext> sorted_subagent_summaries(const services::SubagentRegistry& registry);
std::vector<TemplateSkillContext> sorted_skill_summaries(const services::SkillRegistry& registry);
std::vector<TemplateSkillContext> filter_skill_summaries(std::vector<TemplateSkillContext> summaries,
                                                         const services::SkillAccess& access);
std::vector<TemplateSkillContext> effective_skill_summaries(const services::SkillRegistry& registry,
                                                            const services::SkillAccess& access);

struct ModelSkillExposure {
  std::shared_ptr<const services::SkillAccess> access;
  // Extra tool names for the session's tools and for its undeferred tools: "skill" when some
  // model-invocable skill is permitted and the rules do not deny the tool.
  std::set<std::string> extra_tools;
  std::set<std::string> extra_undeferred_tools;
};

std::optional<ModelSkillExposure> model_skill_exposure(const services::FacetDefinition& facet,
                                                       const services::SkillRegistry* registry,
                                                       const core::PermissionEvaluator& evaluator,
                                                       const services::SkillAccessCompiler& compile);

}  // namespace ow::daemon::templating

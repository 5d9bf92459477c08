#include "daemon/templating/template_context.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "core/tool/tool_families.hpp"
#include "daemon/source_control/source_control.hpp"

namespace ow::daemon::templating {

namespace {

using jinja::Value;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kToolGuidance = {{
    {"compact_context", "ostrawind://system_prompts/_tool_guidance_compact_context.md"},
    {"exec_structured_output", "ostrawind://system_prompts/_tool_guidance_exec_structured_output.md"},
    {"ask_user_question", "ostrawind://system_prompts/_tool_guidance_ask_user_question.md"},
    {"switch_facet", "ostrawind://system_prompts/_tool_guidance_switch_facet.md"},
    {"write_plan", "ostrawind://system_prompts/_tool_guidance_write_plan.md"},
    {"shell_service", "ostrawind://system_prompts/_shell_service_preference.md"},
    {"lsp", "ostrawind://system_prompts/_lsp_tool_preference.md"},
    {"tool_flow", "ostrawind://system_prompts/_tool_flow.md"},
    {"conversation_update", "ostrawind://system_prompts/_conversation_update.md"},
    {"web_search", "ostrawind://system_prompts/_tool_guidance_web_search.md"},
    {"decision_agent", "ostrawind://system_prompts/_tool_guidance_decision_agent.md"},
}};

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void append_names(std::vector<std::string>& out, const std::vector<core::ToolDefinition>& defs) {
  for (const auto& d : defs) out.push_back(d.name);
}

// Words split at any Unicode white space, joined by single spaces.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = core::next_code_point(text, i);
    if (base::is_unicode_whitespace(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Value string_list(const std::vector<std::string>& items) {
  Value::List out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(Value::string(s));
  return Value::list(std::move(out));
}

Value optional_string(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::none(); }

Value name_description_list(const auto& items) {
  Value::List out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(Value::map({{"name", Value::string(item.name)}, {"description", Value::string(item.description)}}));
  }
  return Value::list(std::move(out));
}

TemplateContext base_context(TemplateContextKind kind, const TemplateModelContext& model, std::string project_path,
                             TemplateLists lists, ProjectVars project_vars) {
  TemplateContext c;
  c.kind = kind;
  c.model_variant = model.model_variant;
  c.model_name = model.model_name;
  c.model_provider = model.model_provider;
  c.model_id = model.model_id;
  c.max_tool_batch_size = model.max_tool_batch_size;
  c.tool_name_prefix = model.tool_name_prefix;
  c.cwd = project_path;
  c.source_control = detect_source_control_kind(project_path);
  c.project_path = std::move(project_path);
  c.available_tools = std::move(lists.available_tools);
  c.available_undeferred_tools = std::move(lists.available_undeferred_tools);
  c.available_deferred_tools = std::move(lists.available_deferred_tools);
  c.tool_library = std::move(lists.tool_library);
  c.available_mcp_servers = std::move(lists.available_mcp_servers);
  c.available_subagents = std::move(lists.available_subagents);
  c.available_skills = std::move(lists.available_skills);
  c.project_vars = project_vars ? std::move(project_vars) : empty_project_vars();
  return c;
}

}  // namespace

Value tool_library_entry_value(const TemplateToolLibraryEntry& e) {
  return Value::map({{"name", Value::string(e.name)},
                     {"description", Value::string(e.description)},
                     {"example", optional_string(e.example)},
                     {"native_schema", Value::boolean(e.native_schema)},
                     {"guidance_uri", optional_string(e.guidance_uri)}});
}

std::string_view as_str(TemplateContextKind kind) {
  switch (kind) {
    case TemplateContextKind::facet: return "facet";
    case TemplateContextKind::agents_md: return "agents_md";
    case TemplateContextKind::subagent: return "subagent";
    case TemplateContextKind::autonomous_classifier: return "autonomous_classifier";
  }
  return "facet";
}

std::string_view model_variant_name(ModelFamily family) {
  switch (family) {
    case ModelFamily::claude: return "claude";
    case ModelFamily::openai: return "openai";
    case ModelFamily::gemini: return "gemini";
    case ModelFamily::other: return "other";
  }
  return "other";
}

ConfiguredTemplateFlags ConfiguredTemplateFlags::resolve(const services::TemplateFlagSources& configuration) {
  return ConfiguredTemplateFlags{configuration.web_search_provider_enabled(),
                                 configuration.decision_backend_configured(), configuration.daemon_spice_level()};
}

TemplateModelContext template_model_context(const ActiveModelDescriptor& model) {
  return TemplateModelContext{std::string(model_variant_name(model.family)), model.name, model.provider,
                              model.model_id, model.tool_name_prefix, model.max_tool_batch_size};
}

std::string detect_source_control_kind(const std::filesystem::path& directory) {
  const std::optional<core::SourceControlKind> kind = source_control::detect_kind(directory);
  if (!kind) return "none";
  switch (*kind) {
    case core::SourceControlKind::jj: return "jj";
    case core::SourceControlKind::sapling: return "sl";
    case core::SourceControlKind::git: return "git";
  }
  return "none";
}

TemplateContext TemplateContext::facet(const TemplateModelContext& model, std::optional<std::string> facet_name,
                                       std::optional<std::string> prompt, std::string project_path, TemplateLists lists,
                                       ProjectVars project_vars) {
  TemplateContext c = base_context(TemplateContextKind::facet, model, std::move(project_path), std::move(lists),
                                   std::move(project_vars));
  c.facet_name = std::move(facet_name);
  c.prompt = std::move(prompt);
  return c;
}

TemplateContext TemplateContext::subagent(const TemplateModelContext& model, std::optional<std::string> facet_name,
                                          std::optional<std::string> subagent_name, std::optional<std::string> prompt,
                                          std::string project_path, std::string working_directory, TemplateLists lists,
                                          ProjectVars project_vars) {
  TemplateContext c = base_context(TemplateContextKind::subagent, model, std::move(project_path), std::move(lists),
                                   std::move(project_vars));
  c.facet_name = std::move(facet_name);
  c.subagent_name = std::move(subagent_name);
  c.prompt = std::move(prompt);
  c.cwd = std::move(working_directory);
  return c;
}

TemplateContext TemplateContext::agents_md(const TemplateModelContext& model, std::optional<std::string> facet_name,
                                           std::string project_path, TemplateLists lists, ProjectVars project_vars) {
  TemplateContext c = base_context(TemplateContextKind::agents_md, model, std::move(project_path), std::move(lists),
                                   std::move(project_vars));
  c.facet_name = std::move(facet_name);
  return c;
}

TemplateContext TemplateContext::with_prompt(std::optional<std::string> p) && {
  prompt = std::move(p);
  return std::move(*this);
}

TemplateContext TemplateContext::with_active_plan(std::optional<TemplateActivePlan> plan) && {
  active_plan = std::move(plan);
  return std::move(*this);
}

TemplateContext TemplateContext::with_scratch_space(std::optional<std::string> path) && {
  scratch_space_enabled = path.has_value();
  scratch_space_path = std::move(path);
  return std::move(*this);
}

TemplateContext TemplateContext::with_client_context(std::string harness, std::vector<std::string> orchestrator_names) && {
  harness_type = std::move(harness);
  orchestrators = std::move(orchestrator_names);
  return std::move(*this);
}

TemplateContext TemplateContext::with_session_orientation(std::string id, std::optional<std::string> date,
                                                          std::optional<std::uint32_t> pid) && {
  session_id = std::move(id);
  current_date = std::move(date);
  daemon_pid = pid;
  return std::move(*this);
}

TemplateContext TemplateContext::with_subagent_launch_metadata(std::uint32_t ordinal, std::uint32_t count,
                                                               std::optional<TemplateModelGroupContext> group) && {
  subagent_batch = TemplateSubagentBatchContext{ordinal, count};
  model_group = std::move(group);
  return std::move(*this);
}

Value::Map TemplateContext::to_variables() const {
  Value::Map m;
  m.reserve(39);
  m.emplace_back("kind", Value::string(std::string(as_str(kind))));
  m.emplace_back("model_variant", Value::string(model_variant));
  m.emplace_back("model_name", Value::string(model_name));
  m.emplace_back("model_provider", Value::string(model_provider));
  m.emplace_back("model_id", Value::string(model_id));
  m.emplace_back("max_tool_batch_size", Value::integer(max_tool_batch_size));
  m.emplace_back("facet_name", optional_string(facet_name));
  m.emplace_back("subagent_name", optional_string(subagent_name));
  m.emplace_back("prompt", optional_string(prompt));
  m.emplace_back("subagent_batch", subagent_batch ? Value::map({{"ordinal", Value::integer(subagent_batch->ordinal)},
                                                                {"count", Value::integer(subagent_batch->count)}})
                                                  : Value::none());
  m.emplace_back("model_group", model_group ? Value::map({{"name", Value::string(model_group->name)},
                                                          {"ordinal", Value::integer(model_group->ordinal)},
                                                          {"count", Value::integer(model_group->count)}})
                                            : Value::none());
  m.emplace_back("project_path", Value::string(project_path));
  m.emplace_back("session_id", optional_string(session_id));
  m.emplace_back("current_date", optional_string(current_date));
  m.emplace_back("cwd", Value::string(cwd));
  m.emplace_back("daemon_pid", daemon_pid ? Value::integer(*daemon_pid) : Value::none());
  m.emplace_back("spice_level", Value::integer(spice_level));
  m.emplace_back("is_non_interactive", Value::boolean(is_non_interactive));
  m.emplace_back("render_math_as_unicode", Value::boolean(render_math_as_unicode));
  m.emplace_back("available_tools", string_list(available_tools));
  m.emplace_back("available_undeferred_tools", string_list(available_undeferred_tools));
  m.emplace_back("available_deferred_tools", string_list(available_deferred_tools));
  Value::List library;
  library.reserve(tool_library.size());
  for (const auto& entry : tool_library) library.push_back(tool_library_entry_value(entry));
  m.emplace_back("tool_library", Value::list(std::move(library)));
  m.emplace_back("available_mcp_servers", string_list(available_mcp_servers));
  m.emplace_back("available_subagents", name_description_list(available_subagents));
  m.emplace_back("available_skills", name_description_list(available_skills));
  m.emplace_back("project_vars", template_value(project_vars));
  m.emplace_back("supports_vision", Value::boolean(supports_vision));
  m.emplace_back("can_read_images", Value::boolean(can_read_images));
  m.emplace_back("auto_drain_notifications", Value::boolean(auto_drain_notifications));
  m.emplace_back("plan_integration_enabled", Value::boolean(plan_integration_enabled));
  m.emplace_back("web_search_available", Value::boolean(web_search_available));
  m.emplace_back("decision_agent_available", Value::boolean(decision_agent_available));
  m.emplace_back("source_control", Value::string(source_control));
  m.emplace_back("harness_type", Value::string(harness_type));
  m.emplace_back("orchestrators", string_list(orchestrators));
  m.emplace_back("active_plan", active_plan ? Value::map({{"path", Value::string(active_plan->path)},
                                                          {"text", Value::string(active_plan->text)}})
                                            : Value::none());
  m.emplace_back("scratch_space_enabled", Value::boolean(scratch_space_enabled));
  m.emplace_back("scratch_space_path", optional_string(scratch_space_path));
  return m;
}

TemplateContext skill_template_context(TemplateContextKind kind, std::string name, std::string project_path,
                                       std::vector<TemplateSkillContext> skills, ProjectVars project_vars,
                                       bool auto_drain_notifications, bool is_non_interactive,
                                       const ConfiguredTemplateFlags& flags, std::string tool_name_prefix) {
  TemplateLists lists;
  lists.available_skills = std::move(skills);
  TemplateModelContext model;
  model.tool_name_prefix = std::move(tool_name_prefix);
  TemplateContext c = base_context(kind, model, std::move(project_path), std::move(lists), std::move(project_vars));
  if (kind == TemplateContextKind::subagent) {
    c.subagent_name = std::move(name);
  } else {
    c.facet_name = std::move(name);
  }
  c.auto_drain_notifications = auto_drain_notifications;
  c.is_non_interactive = is_non_interactive;
  c.web_search_available = flags.web_search_available;
  c.decision_agent_available = flags.decision_agent_available;
  c.spice_level = flags.spice_level;
  return c;
}

std::optional<std::string> tool_guidance_uri(std::string_view tool_name) {
  for (const auto& [tool, uri] : kToolGuidance) {
    if (tool == tool_name) return std::string(uri);
  }
  return std::nullopt;
}

std::vector<std::string> exposure_tool_names(const core::ToolExposurePlan& plan) {
  std::vector<std::string> names;
  append_names(names, plan.full_schema);
  append_names(names, plan.revealed);
  for (const auto& entry : plan.deferred_catalog) names.push_back(entry.name);
  return sorted_unique(std::move(names));
}

std::vector<std::string> exposure_undeferred_tool_names(const core::ToolExposurePlan& plan) {
  std::vector<std::string> names;
  append_names(names, plan.full_schema);
  append_names(names, plan.revealed);
  return sorted_unique(std::move(names));
}

std::vector<std::string> exposure_deferred_tool_names(const core::ToolExposurePlan& plan) {
  std::vector<std::string> names;
  for (const auto& entry : plan.deferred_catalog) names.push_back(entry.name);
  return sorted_unique(std::move(names));
}

TemplateToolLibraryEntry tool_definition_library_entry(const core::ToolDefinition& definition) {
  TemplateToolLibraryEntry entry;
  entry.name = definition.name;
  entry.native_schema = true;
  entry.guidance_uri = tool_guidance_uri(definition.name);
  if (!definition.examples.empty()) {
    try {
      entry.example = boost::json::serialize(definition.examples.front().input);
    } catch (...) {
      entry.example.reset();
    }
  }
  return entry;
}

std::vector<TemplateToolLibraryEntry> exposure_tool_library(const core::ToolExposurePlan& plan) {
  std::vector<TemplateToolLibraryEntry> entries;
  for (const auto& d : plan.full_schema) entries.push_back(tool_definition_library_entry(d));
  for (const auto& d : plan.revealed) entries.push_back(tool_definition_library_entry(d));
  for (const auto& e : plan.deferred_catalog) {
    entries.push_back(TemplateToolLibraryEntry{e.name, collapse_whitespace(e.description), std::nullopt, false, std::nullopt});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return core::tool_library_before(a.name, b.name); });
  std::vector<TemplateToolLibraryEntry> out;
  for (auto& e : entries) {
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> sorted_mcp_server_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<TemplateSubagentContext> sorted_subagent_summaries(const services::SubagentRegistry& registry) {
  std::vector<TemplateSubagentContext> out;
  for (const auto& d : registry.definitions()) out.push_back({d.name, d.description});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<TemplateSkillContext> sorted_skill_summaries(const services::SkillRegistry& registry) {
  std::vector<TemplateSkillContext> out;
  for (const auto& s : registry.definitions()) {
    if (!s.disable_model_invocation) out.push_back({s.name, s.description});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<TemplateSkillContext> filter_skill_summaries(std::vector<TemplateSkillContext> summaries,
                                                         const services::SkillAccess& access) {
  std::erase_if(summaries, [&access](const TemplateSkillContext& s) { return !access.permits(s.name); });
  return summaries;
}

std::vector<TemplateSkillContext> effective_skill_summaries(const services::SkillRegistry& registry,
                                                            const services::SkillAccess& access) {
  return filter_skill_summaries(sorted_skill_summaries(registry), access);
}

std::optional<ModelSkillExposure> model_skill_exposure(const services::FacetDefinition& facet,
                                                       const services::SkillRegistry* registry,
                                                       const core::PermissionEvaluator& evaluator,
                                                       const services::SkillAccessCompiler& compile) {
  if (registry == nullptr) return std::nullopt;
  ModelSkillExposure exposure;
  exposure.access = compile(facet.skills_allow, facet.skills_deny, facet.skills_access_closed);
  if (!exposure.access) exposure.access = services::deny_all_skill_access();
  if (!effective_skill_summaries(*registry, *exposure.access).empty() && !evaluator.name_is_denied("skill")) {
    exposure.extra_tools.insert("skill");
    exposure.extra_undeferred_tools.insert("skill");
  }
  return exposure;
}

}  // namespace ow::daemon::templating

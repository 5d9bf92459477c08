#include "daemon/agents_context/agents_context.hpp"

#include <algorithm>
#include <system_error>

#include "base/log/log.hpp"
#include "config/document/document_value.hpp"
#include "core/ids/directories.hpp"
#include "daemon/agents_context/agents_md.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agents_context {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agents_context";

std::uint64_t since(rt::Instant started) {
  const auto elapsed = rt::current_clock().now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

templating::ModelFamily family_of(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude: return templating::ModelFamily::claude;
    case config::ModelVariant::openai: return templating::ModelFamily::openai;
    case config::ModelVariant::gemini: return templating::ModelFamily::gemini;
    default: return templating::ModelFamily::other;
  }
}

std::shared_ptr<const services::SkillAccess> facet_skill_access(const services::FacetRegistry* facets,
                                                                const std::optional<std::string>& facet) {
  if (!facets || !facet) return services::deny_all_skill_access();
  const std::optional<services::FacetDefinition> definition = facets->get(*facet);
  if (!definition) return services::deny_all_skill_access();
  return skill_registry::compile_skill_access(definition->skills_allow, definition->skills_deny,
                                              definition->skills_access_closed);
}

std::uint8_t spice_level_of(const config::EffectiveConfig& config) {
  return config.config.daemon ? static_cast<std::uint8_t>(config.config.daemon->spice_level) : 1;
}

std::vector<std::string> mcp_server_names(const config::EffectiveConfig& config) {
  std::vector<std::string> names;
  for (const auto& server : config.config.mcp_servers) names.push_back(server.first);
  return templating::sorted_mcp_server_names(std::move(names));
}

void append(ContextLoad& out, ContextTree tree) {
  out.files.insert(out.files.end(), std::make_move_iterator(tree.loaded.begin()), std::make_move_iterator(tree.loaded.end()));
  out.skipped_symlinks.insert(out.skipped_symlinks.end(), std::make_move_iterator(tree.skipped_symlinks.begin()),
                              std::make_move_iterator(tree.skipped_symlinks.end()));
}

}  // namespace

// The state keeps the project variables as name and text pairs; templates see a mapping.
templating::ProjectVars project_vars_of(const state::AppState& state) {
  const auto pairs = state.session.project_vars.load();
  if (!pairs || pairs->empty()) return templating::empty_project_vars();
  std::vector<config::DocumentMember> members;
  for (const auto& [name, value] : *pairs) members.push_back(config::DocumentMember{name, config::DocumentValue::string(value), {}});
  return std::make_shared<const config::DocumentValue>(config::DocumentValue::object(std::move(members)));
}

std::optional<fs::path> global_config_dir(const state::AppState& state) {
  if (auto override_dir = state.agents_md.config_dir_override.get()) return override_dir;
  if (auto root = core::config_root()) return *root;
  return std::nullopt;
}

bool follow_symlinks_for_configs(const state::AppState& state) {
  const auto config = state.models.config.load();
  return !config->config.daemon || config->config.daemon->follow_symlinks_for_configs;
}

templating::ActiveModelDescriptor model_descriptor(const config::ModelConfig& model) {
  templating::ActiveModelDescriptor descriptor;
  descriptor.family = family_of(model.variant);
  descriptor.name = model.name;
  descriptor.provider = model.provider;
  descriptor.model_id = model.provider_name;
  descriptor.tool_name_prefix = model.tool_name_prefix.value_or("");
  descriptor.max_tool_batch_size = model.max_tool_batch_size;
  return descriptor;
}

templating::ActiveModelDescriptor active_model_descriptor(const state::AppState& state) {
  const core::ResolvedSelectionV1 active = state.models.active_model.get();
  const auto config = state.models.config.load();
  const auto model = config->config.models.find(active.model);
  if (model == config->config.models.end()) {
    templating::ActiveModelDescriptor descriptor;
    descriptor.name = active.model;
    return descriptor;
  }
  templating::ActiveModelDescriptor descriptor = model_descriptor(model->second);
  if (descriptor.name.empty()) descriptor.name = active.model;
  return descriptor;
}

AgentsLoader shared_loader(const state::AppState& state) {
  std::error_code ec;
  fs::path project = fs::canonical(state.identity.session_context.project_dir, ec);
  return AgentsLoader(state.agents_md.loaded_set, ec ? std::nullopt : std::optional<fs::path>(std::move(project)));
}

templating::TemplateContext agents_md_template_context_from_state(const state::AppState& state,
                                                                  const templating::ActiveModelDescriptor& model) {
  const std::optional<std::string> facet = state.session.active_facet.get();   // 1
  const auto tools = state.services.tool_registry.load();                      // 2
  std::vector<std::string> tool_names = tools ? sorted_tool_names(*tools) : std::vector<std::string>{};
  const auto facets = state.services.facet_registry.load();                    // 3
  const std::shared_ptr<const services::SkillAccess> access = facet_skill_access(facets.get(), facet);
  auto [harness, orchestrators] = state.client_context_snapshot();             // 4
  const templating::TemplateModelContext model_part = templating::template_model_context(model);   // 5
  std::string project_path = state.identity.session_context.project_dir.string();                 // 6
  const auto config = state.models.config.load();                                                 // 7
  templating::TemplateLists lists;
  lists.available_undeferred_tools = tool_names;
  lists.available_tools = std::move(tool_names);
  lists.available_mcp_servers = mcp_server_names(*config);
  if (auto subagents = state.services.subagent_registry.load())                                   // 8
    lists.available_subagents = templating::sorted_subagent_summaries(*subagents);
  if (auto skills = state.services.skill_registry.load())                                         // 9
    lists.available_skills = templating::effective_skill_summaries(*skills, *access);
  templating::ProjectVars vars = project_vars_of(state);                                         // 10
  templating::TemplateContext context =                                                           // 11
      templating::TemplateContext::agents_md(model_part, facet, std::move(project_path), std::move(lists), std::move(vars));
  context.spice_level = spice_level_of(*state.models.config.load());                              // 12
  return std::move(context).with_client_context(std::move(harness), std::move(orchestrators));    // 13
}

templating::TemplateContext agents_md_template_context_for_subagent(const SubagentTemplateSources& sources,
                                                                    const templating::ActiveModelDescriptor& model,
                                                                    std::vector<std::string> tools) {
  const std::shared_ptr<const services::SkillAccess> access = facet_skill_access(sources.facets.get(), sources.facet_name);
  templating::TemplateLists lists;
  lists.available_undeferred_tools = tools;
  lists.available_tools = std::move(tools);
  lists.available_mcp_servers = templating::sorted_mcp_server_names(sources.mcp_server_names);
  if (sources.subagents) lists.available_subagents = templating::sorted_subagent_summaries(*sources.subagents);
  if (sources.skills) lists.available_skills = templating::effective_skill_summaries(*sources.skills, *access);
  templating::TemplateContext context = templating::TemplateContext::agents_md(
      templating::template_model_context(model), sources.facet_name, sources.project_dir.string(), std::move(lists),
      sources.project_vars ? sources.project_vars : templating::empty_project_vars());
  context.spice_level = sources.spice_level;
  return std::move(context).with_client_context(sources.harness_type, sources.orchestrators);
}

std::vector<fs::path> ancestor_directories(const fs::path& canonical_project) {
  std::vector<fs::path> out;
  if (canonical_project == canonical_project.parent_path()) return out;   // the root has none
  for (fs::path p = canonical_project.parent_path();; p = p.parent_path()) {
    out.push_back(p);
    if (p == p.parent_path()) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

rt::Task<ContextLoad> load_global_agents_context(AgentsLoader loader, std::optional<fs::path> config_dir,
                                                 templating::TemplateContext context, bool follow_symlinks) {
  const rt::Instant started = rt::current_clock().now();
  ContextLoad out;
  if (!config_dir) {
    OW_LOG_DEBUG(kTarget, "global AGENTS.md load complete (no config dir)", {"files_loaded", 0},
                 {"elapsed_ms", since(started)});
    co_return out;
  }
  const std::optional<fs::path> file = loader.discover_in_directory(*config_dir);
  if (!file) {
    OW_LOG_DEBUG(kTarget, "global AGENTS.md load complete (no context file discovered)", {"files_loaded", 0},
                 {"elapsed_ms", since(started)});
    co_return out;
  }
  out.discovered = true;
  append(out, co_await loader.load_context_tree(*file, *config_dir, std::move(context), follow_symlinks));
  OW_LOG_DEBUG(kTarget, "global AGENTS.md load complete", {"files_loaded", out.files.size()},
               {"elapsed_ms", since(started)});
  co_return out;
}

rt::Task<ContextLoad> load_ancestor_agents_context(AgentsLoader loader, fs::path project_dir,
                                                   templating::TemplateContext context, bool follow_symlinks) {
  const rt::Instant started = rt::current_clock().now();
  ContextLoad out;
  std::error_code ec;
  const fs::path canonical = fs::canonical(project_dir, ec);
  if (ec) {
    OW_LOG_DEBUG(kTarget, "ancestor AGENTS.md walk complete (project path canonicalize failed)", {"ancestor_count", 0},
                 {"files_loaded", 0}, {"elapsed_ms", since(started)});
    co_return out;
  }
  const std::vector<fs::path> ancestors = ancestor_directories(canonical);
  out.ancestor_count = ancestors.size();
  OW_LOG_DEBUG(kTarget, "ancestor AGENTS.md walk starting", {"ancestor_count", ancestors.size()});
  for (const fs::path& dir : ancestors) {
    const std::optional<fs::path> file = loader.discover_in_directory(dir);
    if (!file) continue;
    out.discovered = true;
    append(out, co_await loader.load_context_tree(*file, dir, context, follow_symlinks));
  }
  OW_LOG_DEBUG(kTarget, "ancestor AGENTS.md walk complete", {"ancestor_count", ancestors.size()},
               {"files_loaded", out.files.size()}, {"elapsed_ms", since(started)});
  co_return out;
}

rt::Task<ContextLoad> load_project_root_agents_context(AgentsLoader loader, fs::path project_dir,
                                                       templating::TemplateContext context, bool follow_symlinks) {
  ContextLoad out;
  const std::optional<fs::path> file = loader.discover_in_directory(project_dir);
  if (!file) co_return out;
  out.discovered = true;
  append(out, co_await loader.load_context_tree(*file, project_dir, std::move(context), follow_symlinks));
  co_return out;
}

}  // namespace ow::daemon::agents_context

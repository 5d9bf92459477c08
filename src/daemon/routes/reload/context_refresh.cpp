#include "daemon/routes/reload/context_refresh.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "config/document/document_value.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_context/agents_md.hpp"
#include "daemon/agents_context/reload_context.hpp"
#include "daemon/protections/secret_protections.hpp"
#include "daemon/routes/permission_monitor.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/shell_process/screening.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/templating/project_vars.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tool_registry/registry_services.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

namespace fs = std::filesystem;
namespace ac = daemon::agents_context;
using AgentsMdMap = std::map<fs::path, state::LoadedAgentsMd>;
using ProjectVarPairs = std::vector<std::pair<std::string, std::string>>;

bool follow_symlinks_of(const config::Config& config) { return !config.daemon || config.daemon->follow_symlinks_for_configs; }

std::uint8_t spice_of(const config::Config& config) {
  return config.daemon ? static_cast<std::uint8_t>(config.daemon->spice_level) : 1;
}

std::vector<std::string> mcp_names_of(const config::Config& config) {
  std::vector<std::string> names;
  for (const auto& server : config.mcp_servers) names.push_back(server.first);
  return templating::sorted_mcp_server_names(std::move(names));
}

ProjectVarPairs pairs_of(const templating::ProjectVars& vars) {
  ProjectVarPairs out;
  if (!vars || !vars->is_object()) return out;
  for (const config::DocumentMember& m : vars->members())
    if (m.value.is_string()) out.emplace_back(m.key, m.value.as_string());
  return out;
}

void append_symlink_warnings(state::AppState& app, const std::vector<services::SymlinkSkipNotice>& notices) {
  if (notices.empty()) return;
  app.session.load_warnings.with([&](state::LoadWarnings& warnings) {
    for (const services::SymlinkSkipNotice& notice : notices)
      warnings.symlink_warnings.push_back(core::SymlinkWarningInfo{notice.path, notice.description});
  });
}

templating::ActiveModelDescriptor descriptor_of(const config::Config& config, const std::string& model) {
  const auto entry = config.models.find(model);
  if (entry == config.models.end()) {
    templating::ActiveModelDescriptor descriptor;
    descriptor.name = model;
    return descriptor;
  }
  templating::ActiveModelDescriptor descriptor = ac::model_descriptor(entry->second);
  if (descriptor.name.empty()) descriptor.name = model;
  return descriptor;
}

std::vector<fs::path> sorted_paths(const std::map<fs::path, std::string>& map) {
  std::vector<fs::path> paths;
  paths.reserve(map.size());
  for (const auto& entry : map) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct LoadedMap {
  AgentsMdMap map;
  std::map<fs::path, std::string> loaded_set;
};

// One AGENTS.md load through the reload loader; its symlink notices go to the load warnings.
rt::Task<LoadedMap> load_agents_map(std::shared_ptr<state::AppState> app, templating::TemplateContext context, bool follow,
                                    std::vector<fs::path> previous) {
  rt::Task<reload::agents_context::ReloadedAgentsContext> loading =
      reload::agents_context::reload_agents_context(app, std::move(context), follow, std::move(previous));
  reload::agents_context::ReloadedAgentsContext loaded = co_await std::move(loading);
  append_symlink_warnings(*app, loaded.skipped_symlinks);
  LoadedMap out;
  for (auto& [path, file] : loaded.files) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    out.map.insert_or_assign(ec ? path : std::move(canonical), state::LoadedAgentsMd{std::move(file.content), std::move(file.dedup)});
  }
  out.loaded_set = std::move(loaded.loaded_set);
  co_return out;
}

}  // namespace

templating::TemplateContext updated_agents_template_context(templating::TemplateContext context, const std::string& facet,
                                                            std::vector<std::string> tools,
                                                            std::vector<std::string> undeferred,
                                                            const config::Config& config) {
  if (!context.facet_name) context.facet_name = facet;
  context.available_tools = std::move(tools);
  context.available_undeferred_tools = std::move(undeferred);
  context.available_deferred_tools.clear();
  context.tool_library.clear();
  context.available_mcp_servers = mcp_names_of(config);
  context.spice_level = spice_of(config);
  return context;
}

rt::Task<std::optional<std::set<std::string>>> rebuilt_core_tool_keys(std::shared_ptr<state::AppState> app,
                                                                      std::shared_ptr<const config::EffectiveConfig> config,
                                                                      config::ModelConfig model) {
  tool_registry::RegistryInputs inputs = tool_registry::registry_inputs_from_state(app, model.name);
  inputs.config = std::move(config);
  inputs.model = std::move(model);
  rt::Task<std::expected<tool_registry::ToolRegistryBuildReport, tool_registry::NativeAffordanceError>> building =
      tool_registry::build_tool_registry_with_extensions_report(std::move(inputs));
  auto built = co_await std::move(building);
  if (!built) {
    OW_LOG_WARN(kCommitTarget, "reload: core tool registry rebuild failed; keeping the first AGENTS.md load",
                {"error", built.error().display()});
    co_return std::nullopt;
  }
  // What the live configuration disables stays out, whatever the new one says.
  core::remove_disabled_tools(built->tools, tool_registry::exposure_config(app->models.config.load()->config));
  std::set<std::string> keys;
  for (const auto& entry : built->tools) keys.insert(entry.first);
  co_return keys;
}

rt::Task<ContextRefresh> refresh_context_before_commit(ReloadStagedState& staged, std::shared_ptr<state::AppState> app) {
  ContextRefresh out;
  const std::shared_ptr<const config::EffectiveConfig> live = app->models.config.load();
  const std::shared_ptr<const config::EffectiveConfig> context_config =
      staged.effective_config ? std::make_shared<const config::EffectiveConfig>(*staged.effective_config) : live;
  const std::shared_ptr<const config::EffectiveConfig> after = staged.config ? staged.config : context_config;
  const bool follow = follow_symlinks_of(after->config);
  const fs::path project = app->identity.session_context.project_dir;

  // Project variables.
  std::vector<services::SymlinkSkipNotice> skipped;
  const services::FilesystemSymlinkPolicy policy;
  templating::ProjectVars vars = templating::load_project_vars(project, follow, skipped, policy);
  append_symlink_warnings(*app, skipped);

  // AGENTS.md, first load.
  // Every file the session's loader delivered so far, at the content it delivered.
  const std::map<fs::path, std::string> previous = app->agents_md.loaded_set->get();
  const std::string facet = app->session.active_facet.get();
  const std::shared_ptr<const core::ToolMap> live_tools = app->services.tool_registry.load();
  const std::vector<std::string> tool_names = live_tools ? ac::sorted_tool_names(*live_tools) : std::vector<std::string>{};
  auto [harness, orchestrators] = app->client_context_snapshot();
  std::shared_ptr<const services::FacetRegistry> facets = staged.facet_registry;
  if (!facets) facets = app->services.facet_registry.load();
  std::shared_ptr<const services::SkillAccess> access;
  if (facets) {
    if (const std::optional<services::FacetDefinition> definition = facets->get(facet))
      access = skill_registry::compile_skill_access(definition->skills_allow, definition->skills_deny,
                                                    definition->skills_access_closed);
  }
  templating::TemplateLists lists;
  lists.available_undeferred_tools = tool_names;
  lists.available_tools = tool_names;
  lists.available_mcp_servers = mcp_names_of(context_config->config);
  std::shared_ptr<const services::SubagentRegistry> subagents = staged.subagent_registry;
  if (!subagents) subagents = app->services.subagent_registry.load();
  if (subagents) lists.available_subagents = templating::sorted_subagent_summaries(*subagents);
  std::shared_ptr<const services::SkillRegistry> skills = staged.skill_registry;
  if (!skills) skills = app->services.skill_registry.load();
  if (skills)   // a facet the registry lacks restricts nothing
    lists.available_skills =
        access ? templating::effective_skill_summaries(*skills, *access) : templating::sorted_skill_summaries(*skills);
  templating::TemplateContext context = templating::TemplateContext::agents_md(
      templating::template_model_context(descriptor_of(context_config->config, staged.model_selection.model)), facet,
      project.string(), std::move(lists), vars ? vars : templating::empty_project_vars());
  context.spice_level = spice_of(context_config->config);
  context = std::move(context).with_client_context(harness, orchestrators);
  const templating::TemplateContext first_context = context;
  rt::Task<LoadedMap> first_loading = load_agents_map(app, std::move(context), follow, sorted_paths(previous));
  LoadedMap loaded = co_await std::move(first_loading);
  out.agents_md_loads = 1;
  out.context_files_reloaded = loaded.loaded_set != previous;

  // A new configuration that changes the core tools renders the context again with them.
  if (staged.effective_config) {
    config::ModelConfig model;
    if (const auto entry = after->config.models.find(staged.model_selection.model); entry != after->config.models.end())
      model = entry->second;
    else
      model.name = staged.model_selection.model;
    rt::Task<std::optional<std::set<std::string>>> keying = rebuilt_core_tool_keys(app, after, std::move(model));
    const std::optional<std::set<std::string>> rebuilt = co_await std::move(keying);
    const std::set<std::string> live_keys(tool_names.begin(), tool_names.end());
    if (rebuilt && *rebuilt != live_keys) {
      std::vector<std::string> sorted(rebuilt->begin(), rebuilt->end());
      auto [next_harness, next_orchestrators] = app->client_context_snapshot();
      templating::TemplateContext again =
          updated_agents_template_context(first_context, facet, sorted, sorted, after->config);
      again = std::move(again).with_client_context(std::move(next_harness), std::move(next_orchestrators));
      rt::Task<LoadedMap> second_loading = load_agents_map(app, std::move(again), follow, sorted_paths(previous));
      loaded = co_await std::move(second_loading);
      out.agents_md_loads = 2;
    }
  }
  staged.agents_md_map = std::move(loaded.map);
  staged.agents_md_loaded_set = std::move(loaded.loaded_set);

  // The permission-monitor switch the commit announces.
  if (staged.permission_monitor)
    out.monitor_switch_event = routes::permission_monitor_switch_event(*app->permission_state.permission_monitor->load(),
                                                                       *staged.permission_monitor, std::nullopt);

  // The checker and caches that depend on configuration start afresh.
  if (const std::shared_ptr<protections::LazyAgentBlockChecker> checker = app->guards.agent_block_checker.get())
    checker->reload_config(follow);
  if (app->guards.autonomous_instruction_cache) app->guards.autonomous_instruction_cache->clear();
  {
    const auto vocabulary = protections::ProtectionVocabulary::from_settings(after->config.permissions);
    shell_process::set_withheld_env_words({vocabulary.secret_words.begin(), vocabulary.secret_words.end()});
  }
  if (app->guards.denied_access_cache) app->guards.denied_access_cache->clear();
  // Every web search service benched so far is tried again.
  if (app->services.web) app->services.web->clear_benched_search();

  staged.project_vars = pairs_of(vars);
  co_return out;
}

}  // namespace ow::daemon::routes::config_reload

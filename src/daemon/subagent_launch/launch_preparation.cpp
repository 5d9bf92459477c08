#include "daemon/subagent_launch/launch_preparation.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/path_messages.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/permissions/policy_name_evaluator.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/template_flag_sources.hpp"
#include "daemon/templating/composer.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tools/message_subagent/message_subagent.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "daemon/vfs/vfs.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::subagent {
namespace {

namespace fs = std::filesystem;
using Prepared = std::expected<PreparedSubagentLaunch, SubagentPrepareError>;

bool blank(const std::optional<std::string>& text) {
  return !text || base::trim_unicode_whitespace(*text).empty();
}

std::string join_failure(const rt::JoinError& error) {
  return error.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + error.message;
}

std::optional<std::string> read_plan_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return base::utf8_lossy(text);
}

std::optional<services::FilesystemOrigin> file_origin(const services::SubagentDefinition& d) {
  if (!d.origin) return std::nullopt;
  if (const auto* f = std::get_if<services::DefinitionOrigin::Filesystem>(&d.origin->v)) return f->origin;
  return std::nullopt;
}

templating::TemplateOrigin template_origin(const services::SubagentDefinition& d) {
  const services::DefinitionOrigin origin = d.origin_or_builtin();
  if (const auto* f = std::get_if<services::DefinitionOrigin::Filesystem>(&origin.v)) return f->origin;
  if (const auto* p = std::get_if<services::DefinitionOrigin::Plugin>(&origin.v))
    return services::PluginOrigin{p->plugin_name, p->package_digest, p->virtual_path};
  return templating::ShippedOrigin{};
}

std::vector<std::string> mcp_server_names(const config::EffectiveConfig& config) {
  std::vector<std::string> names;
  for (const auto& server : config.config.mcp_servers) names.push_back(server.first);
  return templating::sorted_mcp_server_names(std::move(names));
}

templating::ConfiguredTemplateFlags configured_flags(const config::EffectiveConfig& config) {
  return tools::configured_template_flags(config);
}

tool_registry::ToolDefinitionMap definition_keys(const core::ToolMap& tools) {
  tool_registry::ToolDefinitionMap out;
  for (const auto& [name, tool] : tools) out.emplace(name, core::ToolDefinition{name, {}, {}, std::nullopt, {}});
  return out;
}

// The chain's files through a fresh loader; the parent's loaded set is neither read nor changed.
rt::Task<std::optional<core::SystemReminder>> agents_md_injection(std::shared_ptr<state::AppState> state,
                                                                 agents_context::AgentsLoader loader,
                                                                 fs::path working_directory,
                                                                 templating::ActiveModelDescriptor model,
                                                                 std::vector<std::string> facet_tools) {
  const fs::path project = state->identity.session_context.project_dir;
  const std::optional<fs::path> global = agents_context::global_config_dir(*state);
  auto walk = [loader, global, project, working_directory] {
    return agents_md::resolve_chain(loader, global, project, working_directory, {});
  };
  auto chained_handle = rt::spawn_blocking(std::move(walk), "subagent-agents-chain");
  auto chained = co_await chained_handle.join();
  if (!chained || chained->empty()) co_return std::nullopt;

  agents_context::SubagentTemplateSources sources;
  sources.facet_name = state->session.active_facet.get();
  sources.facets = state->services.facet_registry.load();
  sources.subagents = state->services.subagent_registry.load();
  sources.skills = state->services.skill_registry.load();
  const auto config = state->models.config.load();
  for (const auto& server : config->config.mcp_servers) sources.mcp_server_names.push_back(server.first);
  sources.spice_level = config->config.daemon ? static_cast<std::uint8_t>(config->config.daemon->spice_level) : 1;
  sources.project_vars = agents_context::project_vars_of(*state);
  sources.project_dir = project;
  auto [harness, orchestrators] = state->client_context_snapshot();
  sources.harness_type = std::move(harness);
  sources.orchestrators = std::move(orchestrators);
  const templating::TemplateContext context =
      agents_context::agents_md_template_context_for_subagent(sources, model, std::move(facet_tools));

  std::vector<core::AgentsMdEntry> entries;
  for (const fs::path& file : *chained) {
    fs::path path = file;
    templating::TemplateContext each = context;
    agents_context::AgentsLoadOutcome outcome = co_await loader.load_always(std::move(path), std::move(each));
    if (const agents_context::AgentsContextFile* loaded = outcome.loaded())
      entries.push_back(core::AgentsMdEntry{loaded->path, loaded->content});
  }
  if (entries.empty()) co_return std::nullopt;
  co_return agents_md::chain_injection_message(std::move(entries));
}

}  // namespace

std::shared_ptr<const core::PermissionEvaluator> permission_evaluator_snapshot(const state::AppState& state) {
  std::shared_ptr<const permissions::EffectivePermissionPolicy> policy;
  if (state.permission_state.slots.policy) policy = state.permission_state.slots.policy->load();
  return permissions::policy_name_evaluator(std::move(policy));
}

std::vector<std::string> eligible_scratch_tools(const core::ToolMap& registry, const std::set<std::string>& skip_set,
                                                std::span<const std::string> skip_list,
                                                const core::PermissionEvaluator* permissions) {
  std::vector<std::string> out;
  for (std::string& name : tools::scratch::registered_scratch_tool_names(registry)) {
    if (skip_set.contains(name)) continue;
    if (std::find(skip_list.begin(), skip_list.end(), name) != skip_list.end()) continue;
    if (permissions && permissions->name_is_denied(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

rt::Task<Prepared> prepare_subagent_launch_at_ordinal_in_batch(SubagentInput input, std::size_t index,
                                                               std::size_t count,
                                                               std::shared_ptr<const core::ToolMap> tool_map,
                                                               std::vector<std::string> eligible_scratch,
                                                               std::shared_ptr<state::AppState> state) {
  using E = SubagentPrepareError;
  // 1. Snapshots and the definition.
  const std::shared_ptr<const config::EffectiveConfig> config = state->models.config.load();
  const std::shared_ptr<const services::SubagentRegistry> subagents = state->services.subagent_registry.load();
  std::optional<services::SubagentDefinition> found;
  if (subagents) found = subagents->get(input.subagent_type);
  if (!found) co_return Prepared(std::unexpect, E::invalid_input("unknown subagent '" + input.subagent_type + "'"));
  const services::SubagentDefinition definition = std::move(*found);
  const std::shared_ptr<const services::SkillRegistry> skills = state->services.skill_registry.load();
  const std::shared_ptr<const core::ToolMap> registry = state->services.tool_registry.load();
  const auto catalog = model_routing::ModelRoutingCatalog::of(state->models.routing_catalog.load());

  // 2. The model.
  const provider_health::ProviderCooldowns* cooldowns = state->provider_runtime.provider_cooldowns.get();
  auto selected =
      select_subagent_model_with_catalog(*config, *catalog, definition, input.model_override, index, cooldowns);
  if (!selected) {
    co_return Prepared(std::unexpect, SubagentPrepareError{std::move(selected.error()), blank(input.model_override)});
  }
  SubagentSelection selection = std::move(*selected);
  const config::ModelConfig& model = selection.model.model;

  // 3. The tools.
  const std::shared_ptr<const core::PermissionEvaluator> permissions = permission_evaluator_snapshot(*state);
  const bool tool_search = subagent_supports_tool_search(*config, model);
  const core::ToolMap empty_tools;
  const core::ToolMap& session_tools = tool_map ? *tool_map : empty_tools;
  SubagentToolProjection projection = compute_effective_subagent_tools(*state, definition, permissions.get(),
                                                                       tool_search, session_tools, eligible_scratch);
  const std::vector<std::string> facet_tools = subagent_facet_tools(projection);
  const std::vector<std::string> facet_undefer = subagent_facet_undefer(projection);

  // 4. The deferred catalog must stay reachable.
  {
    const core::RevealedNames revealed;
    const auto violation = tool_registry::catalog_reachable_violation(
        facet_tools, facet_undefer, model.tool_loading, tool_registry::exposure_config(config->config), revealed,
        permissions.get(), definition_keys(session_tools));
    if (violation)
      co_return Prepared(std::unexpect, E::execution(violation->error_message("subagent `" + definition.name + "`")));
  }

  // 5. The working directory.
  const fs::path parent_dir = state->session.session_state.with(
      [](const core::DurableSessionState& s) { return fs::path(s.cwd.current()); });
  fs::path working_directory = parent_dir;
  if (input.cwd) {
    auto resolve = [cwd = *input.cwd, parent_dir] { return core::resolve_directory(cwd, parent_dir); };
    auto resolved_handle = rt::spawn_blocking(std::move(resolve), "subagent-cwd");
    auto resolved = co_await resolved_handle.join();
    if (!resolved) {
      co_return Prepared(std::unexpect,
                         E::execution("subagent cwd resolution failed: " + join_failure(resolved.error())));
    }
    if (!*resolved) co_return Prepared(std::unexpect, E::invalid_input("subagent cwd: " + resolved->error()));
    working_directory = std::move(**resolved);
  }

  // 6. The forked history.
  std::optional<SubagentResumeSeed> seed;
  if (!blank(input.resume_from)) {
    ResumeSources sources = resume_sources(*state);
    sources.config = config;
    OW_CO_TRY(auto resumed, co_await resolve_resume_seed(*input.resume_from, selection, std::move(sources)));
    seed = std::move(resumed);
  }

  // 7. What the templates show of the tools.
  auto [template_tools, template_undeferred] =
      subagent_template_tool_buckets(facet_tools, facet_undefer, static_cast<std::uint8_t>(model.tool_loading));

  // 8. Ordinal and count.
  constexpr std::size_t kU32 = std::numeric_limits<std::uint32_t>::max();
  if (index >= kU32) co_return Prepared(std::unexpect, E::invalid_input("subagent batch ordinal overflow"));
  if (count > kU32) co_return Prepared(std::unexpect, E::invalid_input("subagent batch count overflow"));
  const std::optional<SelectedGroup> group = selected_group(selection);
  std::optional<templating::TemplateModelGroupContext> group_context;
  if (group) {
    if (group->candidate_count > kU32)
      co_return Prepared(std::unexpect, E::execution("model group candidate count overflow"));
    group_context = templating::TemplateModelGroupContext{group->name,
                                                          static_cast<std::uint32_t>(group->candidate_index + 1),
                                                          static_cast<std::uint32_t>(group->candidate_count)};
  }
  const auto ordinal = static_cast<std::uint32_t>(index + 1);
  const auto batch_count = static_cast<std::uint32_t>(count);

  // 9. The active plan: a readable, non-blank plan file only.
  const core::PlanEpoch epoch = state->session.plan_epoch.get();
  std::optional<templating::TemplateActivePlan> active_plan;
  if (epoch.phase != core::PlanEpoch::Phase::none && !epoch.path.empty()) {
    const fs::path plan_path = epoch.path;
    auto read_job = [plan_path] { return read_plan_text(plan_path); };
    auto reading = rt::spawn_blocking(std::move(read_job), "subagent-plan");
    auto read = co_await reading.join();
    if (read && *read && !base::trim_unicode_whitespace(**read).empty())
      active_plan = templating::TemplateActivePlan{base::utf8_lossy(plan_path.native()), std::move(**read)};
  }

  // 10. The template context.
  const templating::ActiveModelDescriptor descriptor = agents_context::model_descriptor(model);
  const std::string project_path = state->identity.session_context.project_dir.string();
  templating::TemplateLists lists;
  lists.available_tools = facet_tools;
  lists.available_undeferred_tools = template_tools;
  lists.available_deferred_tools = template_undeferred;
  lists.available_mcp_servers = mcp_server_names(*config);
  if (subagents) lists.available_subagents = templating::sorted_subagent_summaries(*subagents);
  if (skills)
    lists.available_skills =
        templating::filter_skill_summaries(templating::sorted_skill_summaries(*skills), *projection.skill_access);
  const templating::ProjectVars vars = agents_context::project_vars_of(*state);
  templating::TemplateContext context = templating::TemplateContext::subagent(
      templating::template_model_context(descriptor), definition.name, definition.name, input.prompt, project_path,
      working_directory.string(), std::move(lists), vars);
  const templating::ConfiguredTemplateFlags flags = configured_flags(*config);
  context.spice_level = flags.spice_level;
  context.web_search_available = flags.web_search_available;
  context.decision_agent_available = flags.decision_agent_available;
  std::optional<std::string> scratch_path;
  if (auto scratch = state->guards.scratch_space.get()) scratch_path = scratch->path().string();
  context = std::move(context).with_scratch_space(std::move(scratch_path));
  context = std::move(context).with_active_plan(std::move(active_plan));
  context = std::move(context).with_subagent_launch_metadata(ordinal, batch_count, group_context);

  // 11. The AGENTS.md chain, through a fresh loader the sub-agent's runner keeps.
  std::error_code canonical_ec;
  const fs::path canonical_project = fs::canonical(state->identity.session_context.project_dir, canonical_ec);
  agents_context::AgentsLoader loader(canonical_ec ? std::nullopt : std::optional<fs::path>(canonical_project));
  std::optional<core::SystemReminder> injection =
      co_await agents_md_injection(state, loader, working_directory, descriptor, facet_tools);

  // 12. The task, rendered while the context still holds the raw prompt.
  const std::shared_ptr<const services::VirtualTree> tree = vfs::builtin_virtual_tree();
  auto render_task = [prompt = input.prompt, context, origin = file_origin(definition), tree] {
    return templating::render_system_prompt_template_with_origin(prompt, context, origin, *tree);
  };
  auto task_handle = rt::spawn_blocking(std::move(render_task), "subagent-task-render");
  auto task = co_await task_handle.join();
  if (!task) {
    co_return Prepared(std::unexpect, E::execution("failed to render subagent task template: template blocking task "
                                                   "failed: " + join_failure(task.error())));
  }
  if (!*task)
    co_return Prepared(std::unexpect, E::execution("failed to render subagent task template: " + task->error().display()));
  std::string rendered_task = std::move(**task);
  context = std::move(context).with_prompt(rendered_task);

  // 13. The definition body.
  // Plugin resources come from the generation the skill registry carries.
  std::shared_ptr<const services::PluginResourceCatalog> plugin_resources = skills ? skills->plugin_resources() : nullptr;
  if (!plugin_resources) plugin_resources = std::make_shared<const services::InMemoryPluginResourceCatalog>();
  auto render_body = [body = definition.raw_body_template, context, origin = template_origin(definition), tree,
                      plugin_resources] {
    return templating::render_system_prompt_template_with_plugin_resources(body, context, origin, *plugin_resources,
                                                                           *tree);
  };
  auto body_handle = rt::spawn_blocking(std::move(render_body), "subagent-definition-render");
  auto body = co_await body_handle.join();
  if (!body) {
    co_return Prepared(std::unexpect, E::execution("failed to render subagent template: template blocking task "
                                                   "failed: " + join_failure(body.error())));
  }
  if (!*body) co_return Prepared(std::unexpect, E::execution("failed to render subagent template: " + body->error().display()));

  // 14. Skill references in the rendered task.
  std::vector<templating::TemplateSkillContext> skill_summaries;
  if (skills) skill_summaries = templating::sorted_skill_summaries(*skills);
  const templating::TemplateContext skill_context = templating::skill_template_context(
      templating::TemplateContextKind::subagent, definition.name, project_path, std::move(skill_summaries), vars,
      false, false, flags, model.tool_name_prefix.value_or(""));
  const services::InMemorySkillRegistry no_skills;
  const prompt::SkillResolutionInputs resolution{skills ? *skills : no_skills,
                                                 *projection.skill_access,
                                                 skill_context,
                                                 core::PromptId::new_v7(),
                                                 prompt::kEnforceFacetAccess | prompt::kEnforceModelInvocation,
                                                 base::now_utc()};
  auto resolved = prompt::resolve_skill_references_in_text(rendered_task, resolution);
  if (!resolved) {
    const bool execution = resolved.error().kind == prompt::SkillResolutionError::Kind::RenderFailed;
    co_return Prepared(std::unexpect, SubagentPrepareError{resolved.error().display(), execution});
  }

  // 15. The prepared member.
  PreparedSubagentLaunch out{std::move(selection),
                             group,
                             definition,
                             std::move(resolved->text),
                             std::move(resolved->activations),
                             std::move(**body),
                             std::move(context),
                             std::move(injection),
                             std::move(working_directory),
                             std::move(projection),
                             std::move(template_tools),
                             std::move(template_undeferred),
                             std::move(seed),
                             ordinal,
                             batch_count,
                             config,
                             subagents,
                             skills,
                             registry};
  out.agents_loader = std::move(loader);
  out.raw_task = input.prompt;
  out.skill_context = skill_context;
  co_return out;
}

std::optional<services::FilesystemOrigin> subagent_file_origin(const services::SubagentDefinition& definition) {
  return file_origin(definition);
}

}  // namespace ow::daemon::subagent

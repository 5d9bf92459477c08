#include "daemon/agent_loop/request/session_request_inputs.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "core/tool/tool_search.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/request_assembly.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/web_search/template_flags.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kConversationUpdateTool = "conversation_update";

// Skills and exposure planning see nothing denied until the permission rules feed them.
class NothingDenied final : public core::PermissionEvaluator {
 public:
  bool name_is_denied(std::string_view) const override { return false; }
};

void add_unique(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::optional<std::string> read_plan_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.empty()) return std::nullopt;
  return text;
}

templating::ModelFamily family_of(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude: return templating::ModelFamily::claude;
    case config::ModelVariant::openai: return templating::ModelFamily::openai;
    case config::ModelVariant::gemini: return templating::ModelFamily::gemini;
    default: return templating::ModelFamily::other;
  }
}

}  // namespace

SessionToolExtras session_tool_extras(const state::AppState* app, const services::FacetDefinition& facet,
                                      const core::ToolMap& registry, bool main_session) {
  SessionToolExtras out;
  const NothingDenied nothing_denied;
  if (app) {
    out.skill_registry = app->services.skill_registry.load();
    if (out.skill_registry)
      out.skills = templating::model_skill_exposure(facet, out.skill_registry.get(), nothing_denied,
                                                    skill_registry::compile_skill_access);
  }
  if (out.skills) {
    out.extra_tools.assign(out.skills->extra_tools.begin(), out.skills->extra_tools.end());
    out.extra_undeferred_tools.assign(out.skills->extra_undeferred_tools.begin(), out.skills->extra_undeferred_tools.end());
  }
  for (std::string& name : core::automatic_scratch_tool_names(registry, {})) add_unique(out.extra_tools, name);
  if (main_session && registry.contains(kConversationUpdateTool)) add_unique(out.extra_tools, kConversationUpdateTool);
  return out;
}

rt::Task<tool_registry::ToolDefinitionMap> exposed_tool_definitions(std::shared_ptr<const core::ToolMap> registry,
                                                                    services::FacetDefinition facet,
                                                                    std::vector<std::string> extra_tools) {
  tool_registry::ToolDefinitionMap definitions;
  std::set<std::string, std::less<>> exposed(facet.effective_tools.begin(), facet.effective_tools.end());
  exposed.insert(extra_tools.begin(), extra_tools.end());
  for (const auto& [name, tool] : *registry) {
    if (!exposed.contains(name) || !tool) continue;
    core::ToolDefinition definition = co_await tool->definition();
    definitions.insert_or_assign(name, std::move(definition));
  }
  co_return definitions;
}

std::string local_date_today() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

rt::Task<std::optional<templating::TemplateActivePlan>> session_active_plan(std::shared_ptr<state::AppState> app) {
  if (!app) co_return std::nullopt;
  const core::PlanEpoch epoch = app->session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) co_return std::nullopt;
  const std::filesystem::path path = epoch.path;
  auto reading = rt::spawn_blocking([path] { return read_plan_text(path); }, "plan-text-read");
  auto read = co_await reading.join();
  if (!read || !*read) co_return std::nullopt;
  co_return templating::TemplateActivePlan{path.string(), std::move(**read)};
}

templating::TemplateModelContext template_model_for(const config::ModelConfig& model,
                                                    const std::optional<std::string>& tool_name_prefix) {
  templating::ActiveModelDescriptor descriptor;
  descriptor.family = family_of(model.variant);
  descriptor.name = model.name;
  descriptor.provider = model.provider;
  descriptor.model_id = model.provider_name;
  descriptor.tool_name_prefix = tool_name_prefix.value_or(model.tool_name_prefix.value_or(""));
  descriptor.max_tool_batch_size = model.max_tool_batch_size;
  return templating::template_model_context(descriptor);
}

void fill_session_template_inputs(ShapingTemplateInputs& t, const state::AppState* app, const config::Config& config,
                                  const SessionToolExtras& extras) {
  std::vector<std::string> mcp_servers;
  for (const auto& server : config.mcp_servers) mcp_servers.push_back(server.first);
  t.mcp_servers = templating::sorted_mcp_server_names(std::move(mcp_servers));
  t.configured_flags = templating::ConfiguredTemplateFlags::resolve(web_search::ConfigTemplateFlagSources(config));
  if (app) {
    if (auto subagents = app->services.subagent_registry.load()) t.subagents = templating::sorted_subagent_summaries(*subagents);
    t.auto_drain_notifications = *app->session.notification_autodrain.load();
    t.project_vars = nullptr;
  }
  if (extras.skills && extras.skills->access && extras.skill_registry)
    t.skills = templating::effective_skill_summaries(*extras.skill_registry, *extras.skills->access);
  if (app) {
    if (auto scratch = app->guards.scratch_space.get()) t.scratch_space_path = scratch->path().string();
  }
}

rt::Task<std::expected<ShapeRequestInput, std::string>> switch_preflight_input(std::shared_ptr<state::AppState> app,
                                                                              SwitchPreflightRequest switching) {
  const base::Timestamp now = base::now_utc();
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const std::string active_facet = app->session.active_facet.get();
  const std::shared_ptr<const services::FacetRegistry> facets = app->services.facet_registry.load();
  std::optional<services::FacetDefinition> facet = facets ? facets->get(active_facet) : std::nullopt;
  if (!facet) co_return std::unexpected(std::string(kActiveFacetNotRegistered));

  const core::DurableSessionState session_state = app->session.session_state.get();
  std::vector<core::Message> provider_messages = app->session.session_history.messages->with(
      [&](const auto& log) { return provider_history::filter_history_for_provider(log.messages(), now).messages; });

  const std::shared_ptr<const core::ToolMap> registry = app->services.tool_registry.load();
  SessionToolExtras extras = session_tool_extras(app.get(), *facet, *registry, true);
  tool_registry::ToolDefinitionMap definitions = co_await exposed_tool_definitions(registry, *facet, extras.extra_tools);

  const config::ModelConfig& model = switching.target;
  ShapeRequestInput input;
  const std::optional<std::string> latest_prompt = latest_user_prompt(provider_messages);
  input.request = providers::TurnRequest::make(std::move(provider_messages), model,
                                               model_options::provider_catalog_name_for_model(config->config, model));
  const auto options =
      model_options::resolve_model_request_options_from_config(config->config, model, switching.assignments);
  input.request.set_resolved_selection(
      config::resolve_selection_for_model(model, switching.reasoning_effort, options.effective.map));
  input.request.send_session_header = config->config.send_session_header();
  input.tokenizer = model.variant;
  input.tool_name_prefix = model.tool_name_prefix;
  input.definitions = std::move(definitions);
  input.exposure_config = tool_registry::exposure_config(config->config);
  input.revealed = core::RevealedNames(session_state.revealed_tools.begin(), session_state.revealed_tools.end());
  input.extra_tools = extras.extra_tools;
  input.extra_undeferred_tools = extras.extra_undeferred_tools;
  input.traces = std::move(switching.traces);
  input.trace_ordinals = std::move(switching.trace_ordinals);

  ShapingTemplateInputs& t = input.template_inputs;
  t.facet_name = active_facet;
  t.facet_prompt_template = facet->prompt;
  t.active_plan = co_await session_active_plan(app);
  t.latest_user_prompt = latest_prompt;
  t.model = template_model_for(model, std::nullopt);
  t.project_path = app->identity.session_context.project_dir.string();
  t.working_directory = session_state.cwd.current().empty() ? t.project_path : session_state.cwd.current().string();
  t.current_date = local_date_today();
  t.daemon_pid = static_cast<std::uint32_t>(::getpid());
  t.session_id = app->session_id().as_str();
  t.supports_vision = model.supports_vision;
  t.can_read_images = model.supports_vision;
  t.client_context = app->client_context_snapshot();
  fill_session_template_inputs(t, app.get(), config->config, extras);
  input.facet = std::move(*facet);
  co_return input;
}

}  // namespace ow::daemon::agent_loop::request

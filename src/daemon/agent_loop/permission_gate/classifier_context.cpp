#include "daemon/agent_loop/permission_gate/classifier_context.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "config/loader/environment.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/templating/templating.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::run";

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

templating::ModelFamily family_of(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude: return templating::ModelFamily::claude;
    case config::ModelVariant::openai: return templating::ModelFamily::openai;
    case config::ModelVariant::gemini: return templating::ModelFamily::gemini;
    case config::ModelVariant::other: break;
  }
  return templating::ModelFamily::other;
}

std::string local_date_today() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::shared_ptr<const config::EffectiveConfig> config_of(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->models.config.load();
  return runner.session.config;
}

}  // namespace

std::shared_ptr<const permissions::EffectivePermissionPolicy> current_permission_policy(const TurnRunner& runner) {
  if (const auto app = turn_runner::session_app_state(runner)) {
    if (auto policy = app->permission_state.slots.policy->load()) return policy;
  }
  static const auto empty = std::make_shared<const permissions::EffectivePermissionPolicy>();
  return empty;
}

core::PermissionMonitor active_permission_monitor(const TurnRunner& runner) {
  if (const auto app = turn_runner::session_app_state(runner))
    if (auto monitor = app->permission_state.permission_monitor->load()) return *monitor;
  return core::PermissionMonitor{core::PermissionMonitor::Standard{}};
}

fs::path project_directory(const TurnRunner& runner) {
  if (!runner.identity.project_dir.empty()) return runner.identity.project_dir;
  if (runner.session.app) return runner.session.app->identity.session_context.project_dir;
  return {};
}

fs::path current_working_directory(const TurnRunner& runner) {
  fs::path cwd;
  if (runner.session.session_state)
    cwd = runner.session.session_state->with([](const core::DurableSessionState& state) { return state.cwd.current(); });
  else if (runner.session.app)
    cwd = runner.session.app->session.session_state.with(
        [](const core::DurableSessionState& state) { return state.cwd.current(); });
  return cwd.empty() ? project_directory(runner) : cwd;
}

permissions::MonitorResolution resolve_permission_monitor(
    const TurnRunner& runner, const core::PermissionMonitor& monitor, const MonitorCall& call,
    const std::optional<permissions::CachedClassifierDecision>& classifier_cache,
    const std::optional<allowed_paths::FilesystemAccessDecision>& filesystem_decision,
    const std::set<std::string, std::less<>>& approved_subjects,
    const std::optional<permissions::ResolvedRedirectContext>& redirects) {
  const auto policy = current_permission_policy(runner);
  permissions::ClassifierDenialState denials = runner.permissions.classifier_denials->get();
  permissions::MonitorContext context{classifier_cache,
                                      monitor,
                                      policy->permission_evaluator,
                                      std::move(denials),
                                      approved_subjects,
                                      policy->filesystem_evaluator,
                                      filesystem_decision,
                                      base::utf8_lossy(project_directory(runner).native()),
                                      redirects};
  return permissions::PermissionMonitorRuntime::resolve(
      context, permissions::MonitorToolCall{call.call_id, call.tool_name, call.input, call.paths});
}

ClassifierProviderMap classifier_provider_snapshot(const TurnRunner& runner) {
  ClassifierProviderMap out;
  if (runner.session.app) {
    if (auto providers = runner.session.app->models.providers.load())
      for (const auto& [name, provider] : *providers) out.emplace(name, provider);
    return out;
  }
  if (runner.model.provider) out.emplace(runner.model.model.provider, runner.model.provider);
  return out;
}

std::vector<std::pair<std::string, fs::path>> autonomous_instruction_paths(const TurnRunner& runner) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (auto user = config::user_config_dir()) out.emplace_back("User", *user / "autonomous.md");
  fs::path project = project_directory(runner) / ".ostrawind" / "autonomous.md";
  const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& entry) { return entry.second == project; });
  if (!listed) out.emplace_back("Project", std::move(project));
  return out;
}

ClassifierModelDescription describe_classifier_model(const config::ModelConfig& model) {
  return ClassifierModelDescription{model.name,    model.provider_name,        model.provider,
                                    model.variant, model.max_tool_batch_size, model.supports_vision};
}

ClassifierCatalog session_classifier_catalog(const TurnRunner& runner) {
  ClassifierCatalog catalog;
  const auto& app = runner.session.app;
  if (!app) return catalog;
  catalog.facet_name = app->session.active_facet.get();
  if (auto tools = app->services.tool_registry.load())
    for (const auto& [name, tool] : *tools) catalog.available_tools.push_back(name);
  catalog.available_undeferred_tools = catalog.available_tools;
  if (auto subagents = app->services.subagent_registry.load())
    catalog.subagents = templating::sorted_subagent_summaries(*subagents);
  if (auto skills = app->services.skill_registry.load()) catalog.skills = templating::sorted_skill_summaries(*skills);
  if (auto config = app->models.config.load())
    for (const auto& [name, server] : config->config.mcp_servers) catalog.mcp_servers.push_back(name);
  return catalog;
}

templating::TemplateContext autonomous_template_context(const TurnRunner& runner,
                                                        const ClassifierModelDescription& model,
                                                        ClassifierCatalog catalog) {
  templating::TemplateContext c;
  c.kind = templating::TemplateContextKind::autonomous_classifier;
  c.model_name = model.name;
  c.model_id = model.model_id;
  c.model_provider = model.provider;
  c.model_variant = std::string(templating::model_variant_name(family_of(model.variant)));
  c.max_tool_batch_size = model.max_tool_batch_size;
  c.supports_vision = model.supports_vision;
  c.can_read_images = model.supports_vision;
  c.facet_name = std::move(catalog.facet_name);
  c.available_tools = sorted_unique(std::move(catalog.available_tools));
  c.available_undeferred_tools = sorted_unique(std::move(catalog.available_undeferred_tools));
  for (const auto& name : c.available_tools)
    if (!std::binary_search(c.available_undeferred_tools.begin(), c.available_undeferred_tools.end(), name))
      c.available_deferred_tools.push_back(name);
  for (const auto& name : c.available_tools) c.tool_library.push_back(templating::TemplateToolLibraryEntry{name, {}});
  c.available_mcp_servers = std::move(catalog.mcp_servers);
  c.available_subagents = std::move(catalog.subagents);
  c.available_skills = std::move(catalog.skills);
  c.prompt = std::move(catalog.prompt);
  c.subagent_name = runner.identity.subagent_handle;
  c.session_id = runner.identity.session_id.as_str();
  const fs::path project = project_directory(runner);
  c.project_path = base::utf8_lossy(project.native());
  c.cwd = base::utf8_lossy(current_working_directory(runner).native());
  c.current_date = local_date_today();
  c.daemon_pid = static_cast<std::uint32_t>(::getpid());
  c.source_control = templating::detect_source_control_kind(project);
  c.harness_type = runner.identity.client_context.first;
  c.orchestrators = runner.identity.client_context.second;
  c.project_vars = templating::empty_project_vars();
  if (auto config = config_of(runner); config && config->config.daemon)
    c.spice_level = static_cast<std::uint8_t>(config->config.daemon->spice_level);
  return c;
}

std::optional<std::string> render_autonomous_instructions_from_paths(
    const std::vector<std::pair<std::string, fs::path>>& paths, const templating::TemplateContext& context,
    protections::AutonomousInstructionCache* cache) {
  protections::AutonomousInstructionCache uncached;
  protections::AutonomousInstructionCache& reader = cache != nullptr ? *cache : uncached;
  std::vector<std::string> sections;
  for (const auto& [label, path] : paths) {
    auto read = reader.read(path);
    if (!read) {
      OW_LOG_WARN(kTarget, "autonomous.md could not be read; skipping classifier instructions file",
                  {"path", base::utf8_lossy(path.native())}, {"err", read.error().display()});
      continue;
    }
    if (!*read || base::trim_unicode_whitespace(**read).empty()) continue;
    std::string text;
    if (auto rendered = templating::render_template(**read, context)) {
      text = std::move(*rendered);
    } else {
      OW_LOG_WARN(kTarget, "autonomous.md template render failed; using raw body",
                  {"path", base::utf8_lossy(path.native())}, {"err", rendered.error().display()});
      text = std::move(**read);
    }
    const std::string_view trimmed = base::trim_unicode_whitespace(text);
    if (trimmed.empty()) continue;
    sections.push_back(fmt::format("{} autonomous.md:\n{}", label, trimmed));
  }
  if (sections.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

rt::Task<std::optional<std::string>> classifier_context(std::shared_ptr<TurnRunner> runner,
                                                        ClassifierModelDescription model) {
  templating::TemplateContext context = autonomous_template_context(*runner, model, session_classifier_catalog(*runner));
  auto paths = autonomous_instruction_paths(*runner);
  std::shared_ptr<protections::AutonomousInstructionCache> cache;
  if (runner->session.app) cache = runner->session.app->guards.autonomous_instruction_cache;
  auto handle = rt::spawn_blocking(
      [context = std::move(context), paths = std::move(paths), cache] {
        return render_autonomous_instructions_from_paths(paths, context, cache.get());
      },
      "classifier-instructions");
  auto joined = co_await handle.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

}  // namespace ow::daemon::agent_loop::permission_gate

#include "daemon/agent_loop/safe_points/prompt_references.hpp"

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "daemon/project_walk/project_walk.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/web_search/template_flags.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using services::PromptError;

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::vector<std::string> ambiguous_names(const std::vector<PromptError::Ambiguity>& ambiguities) {
  std::vector<std::string> names;
  for (const auto& a : ambiguities) names.push_back(a.name);
  return names;
}

// The state's block list answers for paths beneath the project.
class ProjectAgentBlock final : public services::LazyAgentBlockChecker {
 public:
  ProjectAgentBlock(std::shared_ptr<protections::LazyAgentBlockChecker> checker, std::filesystem::path root)
      : checker_(std::move(checker)), root_(std::move(root)) {}
  bool is_blocked(std::string_view project_relative_path) const override {
    return checker_ && checker_->is_blocked(root_ / std::string(project_relative_path));
  }

 private:
  std::shared_ptr<protections::LazyAgentBlockChecker> checker_;
  std::filesystem::path root_;
};

std::vector<std::string> configured_model_names(const config::EffectiveConfig& config) {
  std::vector<std::string> names;
  for (const auto& [name, model] : config.config.models) names.push_back(name);
  return names;
}

services::FileCatalogSettings catalog_settings(const config::EffectiveConfig& config) {
  services::FileCatalogSettings settings;
  if (config.config.daemon) {
    settings.max_files = config.config.daemon->file_catalog.max_files;
    settings.max_duration_ms = config.config.daemon->file_catalog.max_duration_ms;
    settings.exclude_generated = config.config.daemon->file_catalog.exclude_generated;
    settings.cache_ttl_secs = config.config.daemon->file_catalog.cache_ttl_secs;
  }
  return settings;
}

}  // namespace

ResolvedQueuedPrompt split_resolution(prompt::PromptResolution resolution) {
  ResolvedQueuedPrompt out;
  out.content = resolution.text;
  for (const prompt::SkillActivation& activation : resolution.skill_activations) {
    out.first_messages.push_back(core::Message{core::Message::SystemReminder{activation.reminder}});
    if (activation.scratch_write) out.deltas.push_back(*activation.scratch_write);
  }
  for (const prompt::SubagentReminder& subagent : resolution.subagent_reminders)
    out.second_messages.push_back(core::Message{core::Message::SystemReminder{subagent.reminder}});
  out.resolution = std::move(resolution);
  return out;
}

std::expected<ResolvedQueuedPrompt, PromptError> AppStatePromptReferences::resolve_prompt_references(
    const state::AppState& app, const core::PromptId& prompt_id, std::string_view content) const {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  const auto skills = app.services.skill_registry.load();
  const auto subagents = app.services.subagent_registry.load();
  const auto facets = app.services.facet_registry.load();
  const auto routing = app.models.routing_catalog.load();
  const services::InMemoryConfiguredModels models(configured_model_names(*config));
  const services::PluginAmbiguityReferenceCheck reference_check;
  const project_walk::WalkingProjectFileWalker walker(app.safety.no_go_dirs);
  const std::filesystem::path project_root = app.identity.session_context.project_dir;
  const ProjectAgentBlock agent_block(app.guards.agent_block_checker.get(), project_root);
  const core::CwdStack cwd = app.session.session_state.with([](const core::DurableSessionState& s) { return s.cwd; });

  templating::TemplateContext template_context;
  template_context.project_path = project_root.string();
  template_context.session_id = std::string(app.session_id().as_str());
  template_context.model_name = app.models.active_model.get().model;
  template_context.web_search_available = web_search::ConfigTemplateFlagSources(config->config).web_search_provider_enabled();

  prompt::PromptResolutionState state{
      .skills = *skills,
      .subagents = *subagents,
      .facets = *facets,
      .routing = *routing,
      .models = models,
      .reference_check = reference_check,
      .file_catalog_cache = *app.services.file_catalog_cache,
      .project_walker = walker,
      .agent_block = agent_block,
      .session_id = std::string(app.session_id().as_str()),
      .project_root = project_root,
      .working_directory = cwd.depth() > 0 ? std::optional(cwd.current()) : std::nullopt,
      .active_facet = app.session.active_facet.get(),
      .file_catalog_settings = catalog_settings(*config),
      .template_context = std::move(template_context),
      .now = base::now_utc(),
  };
  auto resolved = prompt::resolve_prompt_references(state, prompt_id, content);
  if (!resolved) return std::unexpected(std::move(resolved.error().error));
  return split_resolution(std::move(*resolved));
}

std::vector<core::ResolvedPromptReference> AppStatePromptReferences::resolved_prompt_references(
    const state::AppState& app, const ResolvedQueuedPrompt& resolved, const std::vector<prompt::FileRefOutput>& files,
    const std::vector<std::string>& pasted_images) const {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  const services::InMemoryConfiguredModels models(configured_model_names(*config));
  const prompt::PromptResolution& r = resolved.resolution;
  return prompt::resolved_prompt_references(r.skill_activations, r.subagent_reminders, r.model_refs, r.model_group_refs,
                                            files, pasted_images, models);
}

std::string_view prompt_reference_reason_code(const PromptError& error) {
  if (std::holds_alternative<PromptError::AmbiguousSkillRef>(error.v)) return "ambiguous_skill_ref";
  if (std::holds_alternative<PromptError::AmbiguousSubagentRef>(error.v)) return "ambiguous_subagent_ref";
  if (std::holds_alternative<PromptError::ImageRequiresVision>(error.v)) return "image_requires_vision";
  return "reference_resolution_failed";
}

std::string prompt_error_message(const PromptError& error) {
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PromptError::UnknownSkillRef>) {
          return "queued prompt references unknown skill(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, PromptError::UnknownSubagentRef>) {
          return "queued prompt references unknown subagent(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, PromptError::AmbiguousSkillRef>) {
          return "queued prompt references ambiguous unqualified skill(s): " + joined(ambiguous_names(e.ambiguities));
        } else if constexpr (std::is_same_v<T, PromptError::AmbiguousSubagentRef>) {
          return "queued prompt references ambiguous unqualified subagent(s): " + joined(ambiguous_names(e.ambiguities));
        } else if constexpr (std::is_same_v<T, PromptError::UnknownModelRef>) {
          return "queued prompt references unknown model(s): " + joined(e.names);
        } else if constexpr (std::is_same_v<T, PromptError::FileRefError>) {
          return fmt::format("queued file reference '{}' could not be resolved: {}", e.reference, e.message);
        } else if constexpr (std::is_same_v<T, PromptError::ImageRequiresVision>) {
          return fmt::format("queued image reference '@{}' requires vision; active model '{}' does not support vision",
                             e.reference, e.model);
        } else if constexpr (std::is_same_v<T, PromptError::ImageTooLarge>) {
          return fmt::format("queued image reference '@{}' is {} bytes, exceeding the {}-byte limit", e.reference, e.size,
                             e.limit);
        } else if constexpr (std::is_same_v<T, PromptError::ImageRefCountLimit>) {
          return fmt::format("queued prompt contains {} image references, exceeding the {}-image limit", e.count,
                             e.limit);
        } else if constexpr (std::is_same_v<T, PromptError::ImageRefAggregateLimit>) {
          return fmt::format("queued prompt total image size is {} bytes, exceeding the {}-byte aggregate limit",
                             e.total, e.limit);
        } else {
          return error.display();
        }
      },
      error.v);
}

std::vector<core::ResolvedPromptReference> missing_references_from_prompt_error(const PromptError& error) {
  std::vector<core::ResolvedPromptReference> missing;
  auto add = [&](std::string kind, const std::vector<std::string>& names) {
    for (const std::string& name : names) missing.push_back({kind, name, std::nullopt, std::nullopt});
  };
  if (const auto* e = std::get_if<PromptError::UnknownSkillRef>(&error.v)) add("skill", e->names);
  if (const auto* e = std::get_if<PromptError::AmbiguousSkillRef>(&error.v)) add("skill", ambiguous_names(e->ambiguities));
  if (const auto* e = std::get_if<PromptError::UnknownSubagentRef>(&error.v)) add("subagent", e->names);
  if (const auto* e = std::get_if<PromptError::AmbiguousSubagentRef>(&error.v))
    add("subagent", ambiguous_names(e->ambiguities));
  if (const auto* e = std::get_if<PromptError::UnknownModelRef>(&error.v)) add("model", e->names);
  if (const auto* e = std::get_if<PromptError::FileRefError>(&error.v)) add("file", {e->reference});
  return missing;
}

core::Message file_reference_message(const prompt::FileRefOutput& output) {
  if (const auto* reminder = std::get_if<core::SystemReminder>(&output)) {
    return core::Message{core::Message::SystemReminder{*reminder}};
  }
  const auto& image = std::get<prompt::ImageAttachment>(output);
  core::Message::ImageReference reference;
  reference.path = image.reference;
  reference.media_type = image.media_type;
  reference.data.data.assign(image.bytes.begin(), image.bytes.end());
  reference.file_size_bytes = image.bytes.size();
  if (image.prompt_id) reference.prompt_id = *image.prompt_id;
  reference.emitted_at = image.made_at;
  return core::Message{std::move(reference)};
}

}  // namespace ow::daemon::agent_loop::safe_points

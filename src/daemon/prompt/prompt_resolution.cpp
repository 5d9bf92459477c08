#include "daemon/prompt/prompt_resolution.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/ref_converter.hpp"
#include "core/tool/ref_scanner.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::prompt {

namespace {

namespace fs = std::filesystem;
using services::PromptError;

constexpr std::string_view kTarget = "ostrawind_daemon::prompt_resolution";

// The first "@" that starts a file reference, if any: only then is the catalog worth loading.
bool has_file_reference(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '@' && core::reference_boundary(text, i)) {
      std::string_view rest = text.substr(i);
      if (!core::typed_reference_prefix(rest) && core::parse_file_reference(rest)) return true;
    }
    core::next_code_point(text, i);
  }
  return false;
}

core::ReferenceCatalogs::Set file_catalog(const PromptResolutionState& state) {
  std::optional<std::string> cwd_relative;
  if (state.working_directory &&
      project_fs::backend::starts_with_components(*state.working_directory, state.project_root)) {
    std::string rel = state.working_directory->lexically_relative(state.project_root).string();
    if (!rel.empty() && rel != ".") cwd_relative = rel;
  }
  // Keyed apart from the files route's catalogs, which another budget may have cut.
  const services::FileCatalogKey key{state.file_catalog_cache.generation(), false, false};
  // Saturating: a configured u64::MAX seconds would overflow nanoseconds into a negative ttl.
  const std::uint64_t ttl_secs = state.file_catalog_settings.cache_ttl_secs;
  const rt::Duration ttl = ttl_secs >= static_cast<std::uint64_t>(rt::Duration::max().count()) / 1'000'000'000
                               ? rt::Duration::max()
                               : rt::Duration(std::chrono::seconds(ttl_secs));
  services::SharedCatalog catalog = state.file_catalog_cache.read(key, ttl);
  if (!catalog) {
    OW_LOG_DEBUG(kTarget, "prompt file-ref resolution: cache cold, doing bounded walk");
    catalog = std::make_shared<const services::EnumerateResult>(
        state.project_walker.enumerate_project_files_with_policy(state.project_root, state.file_catalog_settings));
    state.file_catalog_cache.store(catalog, key, key.generation, ttl);
  }
  core::ReferenceCatalogs::Set files;
  for (const std::string& entry : catalog->files) {
    if (state.agent_block.is_blocked(entry)) continue;
    if (!cwd_relative) {
      files.insert(entry);
    } else if (entry.starts_with(*cwd_relative + "/") && entry.size() > cwd_relative->size() + 1) {
      files.insert(entry.substr(cwd_relative->size() + 1));
    }
  }
  return files;
}

std::optional<std::string> routed_group(const services::ModelRoutingCatalog& routing, std::string_view name) {
  if (!core::ModelGroupName::make(name)) return std::nullopt;
  if (!routing.route_for_group(name)) return std::nullopt;
  return std::string(name);
}

SubagentReminder subagent_reminder(const PromptResolutionState& state, const core::PromptId& prompt_id,
                                   const services::SubagentDefinition& definition) {
  const std::string& name = definition.name;
  std::optional<std::string> group;
  std::optional<std::vector<std::string>> members;
  if (definition.model) {
    if (auto parsed = services::parse_group_reference(*definition.model)) {
      group = routed_group(state.routing, *parsed);
      if (group) members = state.routing.route_for_group(*group);
    }
  }
  const std::string suffix = group ? " (@mg:" + *group + ")" : "";
  const std::string tool = core::tool_display_name(state.template_context.tool_name_prefix, "subagent");
  std::string body = "Subagent reference: @subagent:" + name +
                     "\n\nUnless the user is only referencing this subagent nominatively, such as describing it or "
                     "writing instructions that mention it, invoke the `" + name +
                     "` subagent during this turn before returning your final answer.\n\nTo invoke it, call the `" + tool +
                     "` tool with `subagent_type` set to `" + name +
                     "` (plain string, not XML). If the user specified a model, pass the model name as `model_override` "
                     "(also a plain string).";
  if (group && members) {
    std::string listed;
    for (const std::string& m : *members) listed += (listed.empty() ? "" : ", ") + m;
    body += fmt::format("\n\nThis subagent runs on model group `@mg:{}` with {} member(s): {}. On a provider failure it "
                        "fails over to the next member in that order.",
                        *group, members->size(), listed);
  }
  if (!core::trim_unicode_whitespace(definition.description).empty()) {
    body += "\n\nSubagent description: " + definition.description;
  }
  core::SystemReminder r;
  r.slug = "subagent-ref:" + name + suffix;
  r.display_name = "Subagent reference: " + name + suffix;
  r.body = std::move(body);
  r.reason = core::KnownSystemReminderReason::SubagentReference{name, prompt_id};
  r.emitted_at = state.now;
  return SubagentReminder{std::move(r), definition};
}

}  // namespace

std::expected<PromptResolution, PromptFailure> resolve_prompt_references(const PromptResolutionState& state,
                                                                         const core::PromptId& prompt_id,
                                                                         std::string_view text) {
  core::ReferenceCatalogs::Set skill_names;
  for (const auto& s : state.skills.list()) skill_names.insert(s.name);
  core::ReferenceCatalogs::Set subagent_names;
  for (const auto& s : state.subagents.list()) subagent_names.insert(s.name);
  std::vector<std::string> configured = state.models.model_names();
  core::ReferenceCatalogs::Set model_names(configured.begin(), configured.end());
  std::unordered_set<core::PluginNameV1> plugins;
  for (const std::string& p : state.skills.active_plugin_names()) {
    if (auto name = core::PluginNameV1::make(p)) plugins.insert(std::move(*name));
  }
  core::ReferenceCatalogs::Set files;
  if (has_file_reference(text)) files = file_catalog(state);
  core::ReferenceCatalogs catalogs =
      core::ReferenceCatalogs(std::move(files), std::move(skill_names), std::move(subagent_names), std::move(model_names),
                              std::move(plugins))
          .with_model_groups(state.routing.group_names());

  if (auto refused = state.reference_check.parse_prompt_reference(text, catalogs)) {
    return std::unexpected(PromptFailure{std::move(*refused), std::string(text)});
  }
  PromptResolution out;
  out.text = core::resolve_typed_references(text, &catalogs);
  auto failure = [&out](PromptError error) { return std::unexpected(PromptFailure{std::move(error), out.text}); };
  out.skill_refs = core::dedupe_preserve_order(core::scan_skill_refs(out.text));
  out.subagent_refs = core::dedupe_preserve_order(core::scan_subagent_refs(out.text));
  out.model_refs = core::dedupe_preserve_order(core::scan_model_refs(out.text));
  out.model_group_refs = core::dedupe_preserve_order(core::scan_model_group_refs(out.text));
  out.file_refs = core::dedupe_preserve_order(core::scan_file_refs(out.text));
  OW_LOG_DEBUG(kTarget, "prompt references scanned", {"event", "prompt.refs_scanned"}, {"session_id", state.session_id},
               {"prompt_id", prompt_id.to_string()}, {"skill_ref_count", out.skill_refs.size()},
               {"subagent_ref_count", out.subagent_refs.size()}, {"model_ref_count", out.model_refs.size()},
               {"model_group_ref_count", out.model_group_refs.size()}, {"file_ref_count", out.file_refs.size()});

  if (!out.skill_refs.empty()) {
    std::shared_ptr<const services::SkillAccess> access = services::deny_all_skill_access();
    if (auto facet = state.active_facet ? state.facets.get(*state.active_facet) : std::nullopt) {
      if (auto compiled = state.compile_skill_access(facet->skills_allow, facet->skills_deny, false))
        access = std::move(compiled);
    }
    std::vector<std::string> unknown;
    for (const std::string& name : out.skill_refs) {
      if (!state.skills.get(name)) unknown.push_back(name);
    }
    if (!unknown.empty()) return failure(PromptError{PromptError::UnknownSkillRef{std::move(unknown)}});
    SkillResolutionInputs inputs{state.skills, *access, state.template_context, prompt_id, 0, state.now};
    auto resolved = resolve_skill_names(out.skill_refs, inputs);
    if (!resolved) return failure(PromptError{PromptError::SkillResolution{resolved.error().display()}});
    out.skill_activations = std::move(resolved->activations);
  }

  if (!out.subagent_refs.empty()) {
    std::vector<std::string> unknown;
    for (const std::string& name : out.subagent_refs) {
      if (auto definition = state.subagents.get(name)) {
        out.subagent_reminders.push_back(subagent_reminder(state, prompt_id, *definition));
      } else {
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) return failure(PromptError{PromptError::UnknownSubagentRef{std::move(unknown)}});
  }

  std::vector<std::string> unknown_models;
  for (const std::string& group : out.model_group_refs) {
    if (!routed_group(state.routing, group)) unknown_models.push_back(group);
  }
  for (const std::string& model : out.model_refs) {
    if (!state.models.resolve_model_reference(model)) unknown_models.push_back(model);
  }
  if (!unknown_models.empty()) return failure(PromptError{PromptError::UnknownModelRef{std::move(unknown_models)}});
  return out;
}

std::vector<core::ResolvedPromptReference> resolved_prompt_references(
    const std::vector<SkillActivation>& skills, const std::vector<SubagentReminder>& subagents,
    const std::vector<std::string>& model_refs, const std::vector<std::string>& model_group_refs,
    const std::vector<FileRefOutput>& file_outputs, const std::vector<std::string>& further_images,
    const services::ConfiguredModels& models) {
  std::vector<core::ResolvedPromptReference> out;
  for (const SkillActivation& a : skills) {
    const auto* known = a.reminder.reason.known();
    const auto* skill = known ? std::get_if<core::KnownSystemReminderReason::SkillReference>(&known->value) : nullptr;
    out.push_back({"skill", skill ? skill->name : a.reminder.slug, std::nullopt, std::nullopt});
  }
  for (const SubagentReminder& s : subagents) out.push_back({"subagent", s.definition.name, std::nullopt, std::nullopt});
  for (const std::string& m : model_refs) out.push_back({"model", m, std::nullopt, models.resolve_model_reference(m)});
  for (const std::string& g : model_group_refs) {
    std::optional<core::SelectionTargetV1> target;
    if (auto name = core::ModelGroupName::make(g)) target = core::SelectionTargetV1{core::SelectionTargetV1::Group{*name}};
    out.push_back({"model_group", g, std::nullopt, std::move(target)});
  }
  for (const FileRefOutput& f : file_outputs) {
    if (const auto* image = std::get_if<ImageAttachment>(&f)) {
      out.push_back({"file", image->reference, "image", std::nullopt});
      continue;
    }
    const auto& r = std::get<core::SystemReminder>(f);
    const auto* known = r.reason.known();
    const auto* file = known ? std::get_if<core::KnownSystemReminderReason::FileReference>(&known->value) : nullptr;
    if (file) out.push_back({"file", file->path, file->kind, std::nullopt});
  }
  for (const std::string& image : further_images) out.push_back({"file", image, "image", std::nullopt});
  return out;
}

void apply_prompt_state_deltas(services::SessionStateDeltas& state, const std::vector<core::StateDelta>& deltas,
                               base::Timestamp now) {
  if (deltas.empty()) return;
  state.apply_deltas(deltas, now);
}

}  // namespace ow::daemon::prompt

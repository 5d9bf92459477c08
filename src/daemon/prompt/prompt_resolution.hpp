// The `@` references of a prompt (files, directories, skills, sub-agents, models and model
// groups) are checked against what exists and turned into what the model receives with the
// prompt: the rewritten text, skill activations and sub-agent reminders. File references are
// read afterwards by resolve_file_ref_system_reminders.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/system_reminder.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/services/configured_models.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/services/prompt_route.hpp"
#include "daemon/services/session_state.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"

namespace ow::daemon::prompt {

// What resolution reads of the daemon's shared state, each from its current snapshot.
struct PromptResolutionState {
  const services::SkillRegistry& skills;
  const services::SubagentRegistry& subagents;
  const services::FacetRegistry& facets;
  const services::ModelRoutingCatalog& routing;
  const services::ConfiguredModels& models;
  const services::PromptReferenceCheck& reference_check;
  services::FileCatalogCache& file_catalog_cache;
  const services::ProjectFileWalker& project_walker;
  const services::LazyAgentBlockChecker& agent_block;
  services::SkillAccessCompiler compile_skill_access = skill_registry::compile_skill_access;
  std::string session_id;
  std::filesystem::path project_root;
  // The top of the working-directory stack when anything was pushed on it.
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::string> active_facet;
  services::FileCatalogSettings file_catalog_settings;
  // The session's template context (for skill bodies; its prefix names the sub-agent tool).
  templating::TemplateContext template_context;
  base::Timestamp now;
};

struct SubagentReminder {
  core::SystemReminder reminder;
  services::SubagentDefinition definition;
};

struct PromptResolution {
  std::string text;
  std::vector<std::string> skill_refs;
  std::vector<SkillActivation> skill_activations;
  std::vector<std::string> subagent_refs;
  std::vector<SubagentReminder> subagent_reminders;
  std::vector<std::string> model_refs;
  std::vector<std::string> model_group_refs;
  std::vector<std::string> file_refs;
};

struct PromptFailure {
  services::PromptError error;
  std::string text;   // unchanged when the reference check failed, rewritten after that
};

// Blocking (it may walk the project); callers on the async runtime run it on the blocking pool.
std::expected<PromptResolution, PromptFailure> resolve_prompt_references(const PromptResolutionState& state,
                                                                         const core::PromptId& prompt_id,
                                                                         std::string_view text);

std::vector<core::ResolvedPromptReference> resolved_prompt_references(
    const std::vector<SkillActivation>& skills, const std::vector<SubagentReminder>& subagents,
    const std::vector<std::string>& model_refs, const std::vector<std::string>& model_group_refs,
    const std::vector<FileRefOutput>& file_outputs, const std::vector<std::string>& further_images,
    const services::ConfiguredModels& models);

// Applies the route's deltas with one timestamp under one acquisition of the state lock.
void apply_prompt_state_deltas(services::SessionStateDeltas& state, const std::vector<core::StateDelta>& deltas,
                               base::Timestamp now);

}  // namespace ow::daemon::prompt

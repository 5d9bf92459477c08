// Preparing one member of a `subagent` batch before anything is admitted or written: its
// definition, model, tools, working directory, forked history, rendered task and definition
// and AGENTS.md context. Preparation reads snapshots and files and renders templates; it
// writes nothing, so a failure needs no rollback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/message/system_reminder.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_launch/model_selection.hpp"
#include "daemon/subagent_launch/prepare_error.hpp"
#include "daemon/subagent_launch/resume_seed.hpp"
#include "daemon/subagent_launch/subagent_input.hpp"
#include "daemon/subagent_launch/tools_projection.hpp"
#include "daemon/templating/template_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::subagent {

struct PreparedSubagentLaunch {
  SubagentSelection selection;
  std::optional<SelectedGroup> group;
  services::SubagentDefinition definition;
  std::string rendered_task;
  std::vector<prompt::SkillActivation> skill_activations;   // the skill resolver's further outputs
  std::string rendered_definition;
  templating::TemplateContext template_context;            // its `prompt` is the rendered task
  std::optional<core::SystemReminder> agents_md_injection;
  std::filesystem::path working_directory;                 // absolute and canonical
  SubagentToolProjection tools;
  std::vector<std::string> template_tools;                 // the two lists the templates show
  std::vector<std::string> template_undeferred_tools;
  std::optional<SubagentResumeSeed> seed;
  std::uint32_t ordinal = 0;
  std::uint32_t count = 0;
  // The generation preparation used, for the launch to reuse.
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<const services::SubagentRegistry> subagents;
  std::shared_ptr<const services::SkillRegistry> skills;
  std::shared_ptr<const core::ToolMap> tool_registry;
  // The fresh loader the chain was read through; the sub-agent's runner keeps it.
  std::optional<agents_context::AgentsLoader> agents_loader;
  // For the run to render the task again over the tools it ends up with.
  std::string raw_task;                       // the task as the call gave it
  templating::TemplateContext skill_context;  // what its skill references resolve in
};

// `tool_map` and `eligible_scratch` are the call's launch snapshot; `index` is 0-based.
rt::Task<std::expected<PreparedSubagentLaunch, SubagentPrepareError>> prepare_subagent_launch_at_ordinal_in_batch(
    SubagentInput input, std::size_t index, std::size_t count, std::shared_ptr<const core::ToolMap> tool_map,
    std::vector<std::string> eligible_scratch, std::shared_ptr<state::AppState> state);

// The registered scratch tools, in table order, less the skipped and permission-denied ones.
std::vector<std::string> eligible_scratch_tools(const core::ToolMap& registry, const std::set<std::string>& skip_set,
                                                std::span<const std::string> skip_list,
                                                const core::PermissionEvaluator* permissions);

// The definition's file, for templates that include files relative to it.
std::optional<services::FilesystemOrigin> subagent_file_origin(const services::SubagentDefinition& definition);

// The name-level deny test of the state's current permission policy.
std::shared_ptr<const core::PermissionEvaluator> permission_evaluator_snapshot(const state::AppState& state);

}  // namespace ow::daemon::subagent

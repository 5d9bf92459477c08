// The parts of a provider request that come from the session rather than from one turn: the
// tools the active facet reaches beyond its own list, the definitions of the exposed tools, and
// the session's contribution to the system-prompt template. A turn's request assembly and a
// model switch's dry run of the next request build them the same way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "config/model.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agent_loop::request {

struct SessionToolExtras {
  std::vector<std::string> extra_tools;
  std::vector<std::string> extra_undeferred_tools;
  std::optional<templating::ModelSkillExposure> skills;
  std::shared_ptr<const services::SkillRegistry> skill_registry;
};

// "skill" when a visible skill is permitted by the facet, the automatic scratch tools the
// registry calls for, and, for the main session, "conversation_update" when registered.
SessionToolExtras session_tool_extras(const state::AppState* app, const services::FacetDefinition& facet,
                                      const core::ToolMap& registry, bool main_session);

// The definitions of the facet's tools and the extras, awaited one after the other.
rt::Task<tool_registry::ToolDefinitionMap> exposed_tool_definitions(std::shared_ptr<const core::ToolMap> registry,
                                                                    services::FacetDefinition facet,
                                                                    std::vector<std::string> extra_tools);

// Today in local time, "YYYY-MM-DD".
std::string local_date_today();

// The active plan's whole text when the session has a plan file that reads and is not empty.
rt::Task<std::optional<templating::TemplateActivePlan>> session_active_plan(std::shared_ptr<state::AppState> app);

// The model part of the template context.
templating::TemplateModelContext template_model_for(const config::ModelConfig& model,
                                                    const std::optional<std::string>& tool_name_prefix);

// What the session adds to the template: the MCP server names and sub-agent summaries in order,
// the notification auto-drain flag, the skills the facet may use and the scratch directory.
void fill_session_template_inputs(ShapingTemplateInputs& inputs, const state::AppState* app,
                                  const config::Config& config, const SessionToolExtras& extras);

// A model switch's dry run input: the next main-session request as `target` would receive it,
// with the given exposure traces. The error is the refusal text.
struct SwitchPreflightRequest {
  config::ModelConfig target;
  std::optional<core::ReasoningEffort> reasoning_effort;
  core::RequestOptionAssignmentMap assignments;
  std::vector<core::ExposurePlanDiscontinuityTrace> traces;
  std::vector<std::uint64_t> trace_ordinals;
};
inline constexpr std::string_view kActiveFacetNotRegistered = "active facet is not registered";
rt::Task<std::expected<ShapeRequestInput, std::string>> switch_preflight_input(std::shared_ptr<state::AppState> app,
                                                                              SwitchPreflightRequest request);

}  // namespace ow::daemon::agent_loop::request

// What one provider request contains: the tools sent with their schemas and those reachable
// only through the deferred catalog, the tool exposure reminders that go with it, the system
// prompt rendered from the active facet's template, and the token accounting of the result.
// Shaping is a pure computation over a snapshot (ShapeRequestInput) that holds no lock and
// persists nothing; attempt preparation commits what it produced.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "compaction_core/token_estimate.hpp"
#include "config/model.hpp"
#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/state/request_overhead.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "providers/provider.hpp"

namespace ow::daemon::agent_loop::request {

using state::RequestOverheadKey;

// The inputs of the system-prompt template that shaping does not compute itself.
struct ShapingTemplateInputs {
  std::optional<std::string> facet_name;
  bool for_subagent = false;
  std::optional<std::string> subagent_name;
  // The facet's own template; none renders only the generated sections.
  std::optional<std::string> facet_prompt_template;
  std::optional<std::string> latest_user_prompt;
  templating::TemplateModelContext model;
  std::string project_path;
  std::string working_directory;
  templating::ProjectVars project_vars;
  templating::ConfiguredTemplateFlags configured_flags;
  bool supports_vision = false;
  bool can_read_images = false;
  bool is_non_interactive = false;
  bool auto_drain_notifications = false;
  bool plan_integration_enabled = false;
  bool render_math_as_unicode = false;
  // Session orientation.
  std::string session_id;
  std::optional<std::string> current_date;
  std::optional<std::uint32_t> daemon_pid;
  std::vector<std::string> mcp_servers;
  std::vector<templating::TemplateSubagentContext> subagents;
  std::vector<templating::TemplateSkillContext> skills;
  std::optional<templating::TemplateActivePlan> active_plan;
  std::pair<std::string, std::vector<std::string>> client_context;
  std::optional<std::string> scratch_space_path;
  std::optional<std::string> appended_system_text;
};

struct ShapeRequestInput {
  // The request base: the skeleton's identity, model, selection and options, with the working
  // provider-bound history as its messages.
  providers::TurnRequest request;
  config::ModelVariant tokenizer = config::ModelVariant::other;
  std::optional<std::string> tool_name_prefix;
  // Exposure state.
  tool_registry::ToolDefinitionMap definitions;
  services::FacetDefinition facet;
  core::ToolExposureConfig exposure_config;
  core::RevealedNames revealed;
  std::shared_ptr<const core::PermissionEvaluator> permissions;   // null: nothing denied
  std::vector<std::string> extra_tools;
  std::vector<std::string> extra_undeferred_tools;
  std::vector<core::ExposurePlanDiscontinuityTrace> traces;   // pending, oldest first
  std::vector<std::uint64_t> trace_ordinals;
  // The template.
  ShapingTemplateInputs template_inputs;
  std::shared_ptr<const services::VirtualTree> virtual_tree;   // null: the built-in tree
};

// The estimated tokens of one shaped request (compaction_core's account) with what shaping
// adds: the estimate clamped to 32 bits, the model's window and the limit it leaves for input.
struct RequestTokenAccount : compaction_core::RequestTokenAccount {
  std::uint32_t estimated_input_tokens_u32 = 0;
  std::optional<std::uint64_t> effective_input_limit;   // none when the estimate is 0
  std::uint32_t context_window = 0;                     // 0 when unknown
  friend bool operator==(const RequestTokenAccount&, const RequestTokenAccount&) = default;
};

struct ShapedRequest {
  providers::TurnRequest request;   // history, system prompt, tool plan, options
  core::ToolExposurePlan exposure_plan;
  std::vector<core::Message> reminders;            // in trace order
  std::vector<core::DaemonEvent> exposure_events;  // one per reminder
  std::vector<core::ExposurePlanDiscontinuityTrace> traces;
  std::vector<std::string> unresolved_facet_tools;
  RequestTokenAccount accounting;
};

struct ShapingError {
  std::string code;
  std::string message;
  friend bool operator==(const ShapingError&, const ShapingError&) = default;
};
inline constexpr std::string_view kDeferredCatalogWithoutToolSearch = "deferred_catalog_without_tool_search";
inline constexpr std::string_view kFacetTemplateRenderError = "facet_template_render_error";

// Reminder timestamps are `now`.
std::expected<ShapedRequest, ShapingError> shape_request(const ShapeRequestInput& input, base::Timestamp now);

templating::TemplateContext template_context(const ShapingTemplateInputs& inputs, const core::ToolExposurePlan& plan);

// Registry snapshots count by identity: pass the snapshot pointers in use.
RequestOverheadKey request_overhead_key(const config::ModelConfig& model, std::string_view facet,
                                        const void* facet_registry, const void* tool_registry,
                                        const core::RequestOptionAssignmentMap& assignments);

// A model switch's dry run for the target model.
struct PreflightShape {
  std::vector<core::Message> history;
  RequestTokenAccount accounting;
  std::vector<std::pair<core::ExposurePlanDiscontinuityTrace, std::uint64_t>> traces;
};
template <class A, class B>
struct PreflightResult {
  PreflightShape shape;
  A first;
  B second;
};
// Both switch values ride along unchanged.
template <class A, class B>
std::expected<PreflightResult<A, B>, ShapingError> preflight_model_switch(const ShapeRequestInput& input, A first,
                                                                          B second, base::Timestamp now);

// The usable input of a window after the output reservation, less the safety margin.
std::uint64_t input_safety_margin(std::uint32_t context_window);
std::optional<std::uint64_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> output_reservation);

PreflightShape preflight_shape(const ShapeRequestInput& input, ShapedRequest shaped);

template <class A, class B>
std::expected<PreflightResult<A, B>, ShapingError> preflight_model_switch(const ShapeRequestInput& input, A first,
                                                                          B second, base::Timestamp now) {
  auto shaped = OW_TRY(shape_request(input, now));
  return PreflightResult<A, B>{preflight_shape(input, std::move(shaped)), std::move(first), std::move(second)};
}

}  // namespace ow::daemon::agent_loop::request

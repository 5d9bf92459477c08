#include "daemon/agent_loop/request/request_shaping.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <set>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/templating/composer.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kRequestShapingTarget = "ostrawind_daemon::agent_loop::request_shaping";
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t hash_text(std::string_view text) { return XXH64(text.data(), text.size(), 0); }

tool_registry::FacetToolSelection facet_tools(const services::FacetDefinition& facet) {
  return tool_registry::FacetToolSelection{facet.effective_tools, facet.undeferred_tools};
}

core::ToolExposurePlan plan_for(const ShapeRequestInput& input, const tool_registry::FacetToolSelection& facet,
                                std::optional<core::ExposurePlanDiscontinuityTrace> trace) {
  const tool_registry::ExposurePlanInputs inputs{facet,
                                                 input.request.model.tool_loading,
                                                 input.permissions.get(),
                                                 input.revealed,
                                                 input.definitions,
                                                 input.exposure_config,
                                                 std::move(trace),
                                                 input.extra_tools,
                                                 input.extra_undeferred_tools};
  return tool_registry::build_exposure_plan(inputs);
}

std::uint32_t clamp_u32(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxU32)); }

// The turn's sender stamps the scope of a sub-agent's events.
core::DaemonEvent exposure_event(const tool_registry::ToolExposureReminderMessage& reminder) {
  core::DaemonEvent::ToolExposureChanged changed;
  changed.reason = reminder.reason;
  changed.provider_capability_mode = reminder.mode;
  changed.revealed_count = clamp_u32(reminder.revealed_count);
  changed.exposed_count = clamp_u32(reminder.exposed_count);
  changed.catalog_count = clamp_u32(reminder.catalog_count);
  return core::DaemonEvent(std::move(changed));
}

std::string owner_label(const ShapingTemplateInputs& inputs) {
  if (inputs.for_subagent) return "subagent `" + inputs.subagent_name.value_or("") + "`";
  return "facet `" + inputs.facet_name.value_or("") + "`";
}

}  // namespace

templating::TemplateContext template_context(const ShapingTemplateInputs& inputs, const core::ToolExposurePlan& plan) {
  templating::TemplateLists lists{templating::exposure_tool_names(plan),
                                  templating::exposure_undeferred_tool_names(plan),
                                  templating::exposure_deferred_tool_names(plan),
                                  templating::exposure_tool_library(plan),
                                  inputs.mcp_servers,
                                  inputs.subagents,
                                  inputs.skills};
  templating::TemplateContext context;
  if (inputs.for_subagent) {
    context = templating::TemplateContext::subagent(inputs.model, inputs.facet_name, inputs.subagent_name,
                                                    inputs.latest_user_prompt, inputs.project_path,
                                                    inputs.working_directory, std::move(lists), inputs.project_vars);
  } else {
    context = templating::TemplateContext::facet(inputs.model, inputs.facet_name, inputs.latest_user_prompt,
                                                 inputs.project_path, std::move(lists), inputs.project_vars)
                  .with_session_orientation(inputs.session_id, inputs.current_date, inputs.daemon_pid);
    context.cwd = inputs.working_directory.empty() ? context.cwd : inputs.working_directory;
  }
  context.spice_level = inputs.configured_flags.spice_level;
  context.web_search_available = inputs.configured_flags.web_search_available;
  context.decision_agent_available = inputs.configured_flags.decision_agent_available;
  context.supports_vision = inputs.supports_vision;
  context.can_read_images = inputs.can_read_images;
  context.is_non_interactive = inputs.is_non_interactive;
  context.auto_drain_notifications = inputs.auto_drain_notifications;
  context.plan_integration_enabled = inputs.plan_integration_enabled;
  context.render_math_as_unicode = inputs.render_math_as_unicode;
  return std::move(context)
      .with_active_plan(inputs.active_plan)
      .with_client_context(inputs.client_context.first, inputs.client_context.second)
      .with_scratch_space(inputs.scratch_space_path);
}

std::uint64_t input_safety_margin(std::uint32_t context_window) { return compaction_core::input_safety_margin(context_window); }

std::optional<std::uint64_t> effective_input_limit(std::optional<std::uint32_t> context_window,
                                                   std::optional<std::uint32_t> output_reservation) {
  // The same request is shaped on every attempt: the policy warns once per configuration.
  std::optional<std::uint32_t> limit = compaction::policy::effective_input_limit(context_window, output_reservation);
  if (!limit) return std::nullopt;
  return *limit;
}

namespace {

// The sent tools may lie in several lists (a plan's full schemas, then its revealed tools); each
// is counted where it lies instead of being copied into one.
RequestTokenAccount account_tokens(std::span<const core::Message> history, std::string_view system_prompt,
                                   std::initializer_list<std::span<const core::ToolDefinition>> tool_lists,
                                   config::ModelVariant tokenizer) {
  std::vector<std::reference_wrapper<const core::ToolDefinition>> tools;
  for (std::span<const core::ToolDefinition> list : tool_lists) tools.insert(tools.end(), list.begin(), list.end());
  RequestTokenAccount account;
  static_cast<compaction_core::RequestTokenAccount&>(account) =
      compaction_core::account_request_tokens(history, system_prompt, std::move(tools), tokenizer);
  account.estimated_input_tokens_u32 = static_cast<std::uint32_t>(std::min(account.estimated_input_tokens, kMaxU32));
  return account;
}

}  // namespace

std::expected<ShapedRequest, ShapingError> shape_request(const ShapeRequestInput& input, base::Timestamp now) {
  const tool_registry::FacetToolSelection facet = facet_tools(input.facet);
  const std::string prefix = input.tool_name_prefix.value_or("");
  ShapedRequest shaped;
  shaped.exposure_plan = plan_for(input, facet, std::nullopt);
  for (const core::ExposurePlanDiscontinuityTrace& trace : input.traces) {
    shaped.exposure_plan = plan_for(input, facet, trace);
    auto reminder = tool_registry::build_reminder(shaped.exposure_plan, prefix, now);
    if (!reminder) continue;
    shaped.exposure_events.push_back(exposure_event(*reminder));
    shaped.reminders.push_back(std::move(reminder->message));
  }
  shaped.traces = input.traces;
  shaped.unresolved_facet_tools = shaped.exposure_plan.unresolved_names;

  const tool_registry::EffectiveToolLists lists =
      tool_registry::effective_tool_lists(facet, input.extra_tools, input.extra_undeferred_tools);
  if (auto violation = tool_registry::catalog_reachable_violation(
          lists.allowed, lists.undeferred, input.request.model.tool_loading, input.exposure_config, input.revealed,
          input.permissions.get(), input.definitions)) {
    return std::unexpected(ShapingError{std::string(kDeferredCatalogWithoutToolSearch),
                                        violation->error_message(owner_label(input.template_inputs))});
  }

  const std::shared_ptr<const services::VirtualTree> tree_handle =
      input.virtual_tree ? input.virtual_tree : vfs::builtin_virtual_tree();
  const services::VirtualTree& tree = *tree_handle;
  // The plan is lent to the composer and taken back: its tool schemas are the bulk of a request.
  templating::SystemPromptInput prompt_input{template_context(input.template_inputs, shaped.exposure_plan),
                                             std::move(shaped.exposure_plan),
                                             input.template_inputs.facet_prompt_template,
                                             std::nullopt,
                                             nullptr,
                                             input.request.model.tool_loading == core::ToolLoading::NativeDeferred};
  auto rendered = templating::SystemPromptComposer(tree).compose(prompt_input);
  shaped.exposure_plan = std::move(prompt_input.exposure_plan);
  if (!rendered) return std::unexpected(ShapingError{std::string(kFacetTemplateRenderError), rendered.error().display()});
  std::string system_prompt = std::move(*rendered);
  const auto& appended = input.template_inputs.appended_system_text;
  if (appended && !appended->empty()) system_prompt += *appended;

  // The sent tools: the full schemas, then the revealed ones.
  shaped.accounting = account_tokens(input.request.messages, system_prompt,
                                     {shaped.exposure_plan.full_schema, shaped.exposure_plan.revealed}, input.tokenizer);
  const std::optional<std::uint32_t> window = input.request.model.context_window;
  shaped.accounting.context_window = window.value_or(0);
  if (shaped.accounting.estimated_input_tokens != 0)
    shaped.accounting.effective_input_limit = effective_input_limit(window, input.request.model.max_output_tokens_per_turn);

  shaped.request = input.request;
  // Nothing to say sends no system prompt at all rather than an empty one.
  if (system_prompt.empty()) shaped.request.instructions.reset();
  else shaped.request.instructions = std::move(system_prompt);
  shaped.request.tools = shaped.exposure_plan;
  return shaped;
}

RequestOverheadKey request_overhead_key(const config::ModelConfig& model, std::string_view facet,
                                        const void* facet_registry, const void* tool_registry,
                                        const core::RequestOptionAssignmentMap& assignments) {
  RequestOverheadKey key;
  key.model = model.name;
  if (auto json = rl::try_to_json(model)) {
    key.model_config_hash = hash_text(*json);
    key.model_config_json = std::move(*json);
  } else {
    // What identifies the entry without its serialized form.
    key.model_config_hash = hash_text(model.name + '\n' + model.provider + '\n' + model.provider_name);
  }
  key.facet = std::string(facet);
  key.facet_registry = facet_registry;
  key.tool_registry = tool_registry;
  // The map keeps its keys sorted, so insertion order never reaches the hash.
  key.options_hash = hash_text(rl::to_json(assignments));
  return key;
}

PreflightShape preflight_shape(const ShapeRequestInput& input, ShapedRequest shaped) {
  PreflightShape shape;
  shape.history = std::move(shaped.request.messages);
  shape.accounting = shaped.accounting;
  const std::size_t paired = std::min(input.traces.size(), input.trace_ordinals.size());
  for (std::size_t i = 0; i < paired; ++i) shape.traces.emplace_back(input.traces[i], input.trace_ordinals[i]);
  return shape;
}

}  // namespace ow::daemon::agent_loop::request

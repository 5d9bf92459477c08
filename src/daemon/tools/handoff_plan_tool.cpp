#include "daemon/tools/handoff_plan_tool.hpp"

#include <memory>

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/tool/plan_handoff_outcome.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::daemon::tools {

namespace {
constexpr std::string_view kHandoffPlan = "handoff_plan";
}

OW_RL_DEFINE(HandoffPlanInput,
  record<HandoffPlanInput>("HandoffPlanInput",
    field<&HandoffPlanInput::facet>("facet"),
    field<&HandoffPlanInput::confirm_plan_path>("confirm_plan_path")))

rt::Task<core::ToolDefinition> HandoffPlanTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"facet":{"type":"string","description":)"
      R"("Target facet for the approved plan. Defaults to execute."},)"
      R"("confirm_plan_path":{"type":"string","description":)"
      R"("Confirm the active plan by its base name or full path when the handoff guard reports changed or untracked )"
      R"(plan files."}},"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kHandoffPlan),
      "Submit the active plan (the one most recently recorded by write_plan) for user review before handing off to "
      "another facet. Must be called by itself in an assistant message; it cannot be batched with other tool calls.",
      schema, std::nullopt, core::builtin_tool_examples(kHandoffPlan)};
}

rt::Task<core::ToolOutput> HandoffPlanTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<HandoffPlanInput>(context.tool_name_prefix, kHandoffPlan, input);
  if (!parsed) co_return std::move(parsed.error());
  const std::shared_ptr<core::PlanHandoffCoordinator> coordinator = context.plan_handoff;
  if (!coordinator)
    co_return core::tool_error(
        core::ToolError{core::ToolError::Unavailable{"plan handoff is unavailable in this context"}});
  // The facet as the model wrote it, untrimmed: the coordinator decides what it names.
  auto request = std::make_shared<core::PlanHandoffRequest>(core::PlanHandoffRequest{
      parsed->facet.value_or(std::string(kDefaultHandoffFacet)), std::move(parsed->confirm_plan_path)});
  core::PlanHandoffOutcome outcome = co_await coordinator->handoff_plan(std::move(request));
  if (!outcome.result) co_return core::tool_error(outcome.result.error());
  co_return std::move(*outcome.result);
}

}  // namespace ow::daemon::tools

// complete_goal and block_goal: end the active goal's continuation with a terminal reason,
// committed through the goal service.
#include <boost/json.hpp>

#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/goal/goal_common.hpp"
#include "daemon/tools/goal/goal_tools.hpp"

namespace ow::daemon::tools::goal {

OW_RL_DECLARE(TerminalGoalInput);

namespace {

struct VariantValues {
  std::string_view name;
  std::string_view description;
  core::TerminalReasonKindKnown reason;
  core::GoalLifecycleKnown target;
  core::GoalTransitionKnown transition;
  std::string_view success;
};

const VariantValues& values(TerminalGoalTool::Variant v) {
  static const VariantValues complete{"complete_goal",
                                      "Mark the active saved-session goal complete and stop goal continuation.",
                                      core::TerminalReasonKindKnown::completed, core::GoalLifecycleKnown::complete,
                                      core::GoalTransitionKnown::completed, "Goal completed: "};
  static const VariantValues block{"block_goal",
                                   "Mark the active saved-session goal blocked and stop goal continuation. The operator "
                                   "can unblock a blocked goal with `/goal resume`.",
                                   core::TerminalReasonKindKnown::blocked, core::GoalLifecycleKnown::blocked,
                                   core::GoalTransitionKnown::blocked, "Goal blocked: "};
  return v == TerminalGoalTool::Variant::complete ? complete : block;
}

}  // namespace

rt::Task<core::ToolDefinition> TerminalGoalTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"terminal_reason":{"type":"string"}},"required":["terminal_reason"],)"
      R"("additionalProperties":false})");
  const VariantValues& v = values(variant_);
  co_return core::ToolDefinition{std::string(v.name), std::string(v.description), schema, std::nullopt,
                                 core::builtin_tool_examples(v.name)};
}

rt::Task<core::ToolOutput> TerminalGoalTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const VariantValues& v = values(variant_);
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<TerminalGoalInput>(prefix, v.name, input);
  if (!parsed) co_return std::move(parsed.error());
  auto reason = validate_terminal_reason(prefix, v.name, parsed->terminal_reason, core::make_terminal_reason_kind(v.reason));
  if (!reason) co_return std::move(reason.error());
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) co_return text_error(std::string(kGoalStateUnavailable));
  auto snapshot = current_goal_snapshot(*app);
  if (!snapshot) co_return std::move(snapshot.error());
  auto changed = apply_goal_transition(*snapshot, prefix, v.name, v.target, std::move(*reason));
  if (!changed) co_return std::move(changed.error());
  const std::string summary = changed->summary;
  std::optional<core::CurrentGoal> goal = std::move(*changed);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = core::make_goal_transition(v.transition);
  auto committed =
      co_await goal_service::apply_goal_driver_update(std::move(goal), std::move(no_summary), std::move(transition), app);
  if (!committed) co_return persistence_output(committed.error());
  co_return core::ToolOutput::success(std::string(v.success) + summary);
}

}  // namespace ow::daemon::tools::goal

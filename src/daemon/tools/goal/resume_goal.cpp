// resume_goal: the main session's agent reactivates its blocked goal within the goal's
// continuation budget and agent-resume allowance. With a turn running (the usual case) the
// resume is queued for the turn's next safe point; with the slot free it applies at once.
#include <mutex>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/goal_service/agent_resume.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "daemon/tools/goal/goal_common.hpp"
#include "daemon/tools/goal/goal_tools.hpp"

namespace ow::daemon::tools::goal {

OW_RL_DECLARE(ResumeGoalInput);

namespace {

using core::GoalLifecycleKnown;
using core::ToolOutput;
using Control = state::PendingGoalControl;

constexpr std::string_view kResumeGoal = "resume_goal";

// Holds the turn slot for an immediate resume; gives it back through the arbiter on every exit.
class ResumeGoalSlotGuard {
 public:
  explicit ResumeGoalSlotGuard(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  ResumeGoalSlotGuard(const ResumeGoalSlotGuard&) = delete;
  ResumeGoalSlotGuard& operator=(const ResumeGoalSlotGuard&) = delete;
  ~ResumeGoalSlotGuard() { state::release_claimed_slot(std::move(app_)); }

 private:
  std::shared_ptr<state::AppState> app_;
};

ToolOutput resume_rejection_output(const std::optional<core::CurrentGoal>& goal) {
  if (!goal) {
    return text_error(
        "There is no active goal to resume. Propose one with propose_goal if the session needs a saved goal.");
  }
  return text_error(std::string(resume_rejection_text(goal->lifecycle)));
}

// Where the call goes once the slot was tried: queued, or the slot claimed.
enum class Admission { queued, claimed };

}  // namespace

ToolOutput queue_agent_resume(state::AppState& app, const core::CurrentGoal& goal) {
  return app.session.pending_goal_control.with([&](std::optional<Control>& slot) -> ToolOutput {
    if (slot && slot->kind == Control::Kind::queued_resume) {
      return text_error("An operator goal resume is already queued for the current turn, so no agent resume was queued.");
    }
    if (slot && slot->kind == Control::Kind::queued_clear) {
      return text_error(
          "A goal clear is already queued for the current turn, so the resume was not queued. The clear decides the "
          "goal's fate.");
    }
    if (slot && slot->kind == Control::Kind::agent_resume && slot->goal_id == goal.id) {
      return ToolOutput::success(
          "An agent resume for this goal is already queued for the current turn; it will apply exactly once at the "
          "turn's next safe point.");
    }
    slot = Control{Control::Kind::agent_resume, goal.id};
    return ToolOutput::success("Agent resume queued for goal \"" + goal.summary +
                               "\". It applies at the current turn's next safe point with one continuation charge; the "
                               "continuation budget is not reset.");
  });
}

rt::Task<core::ToolDefinition> ResumeGoalTool::definition() const {
  static const boost::json::value schema =
      boost::json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kResumeGoal),
      "Resume the active saved-session goal when it is blocked, and let the Goal Driver continue it with a re-entry "
      "prompt. Only a blocked goal can be resumed this way, and the operator's goal decisions always win: a paused "
      "goal, a pending clear, or an operator resume already queued refuses this call. Resumes are bounded: each agent "
      "resume spends one goal continuation without resetting the continuation budget, and a goal accepts only a "
      "limited number of agent resumes before the operator must resume it with `/goal resume`.",
      schema, std::nullopt, core::builtin_tool_examples(kResumeGoal)};
}

rt::Task<ToolOutput> ResumeGoalTool::execute(boost::json::value input, const core::ToolContext& context) const {
  if (context.is_subagent || context.subagent_handle) {
    co_return text_error(
        "resume_goal is parent-session-only: subagents cannot resume the session goal. Report blocking status to the "
        "parent instead.");
  }
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<ResumeGoalInput>(prefix, kResumeGoal, input);
  if (!parsed) co_return std::move(parsed.error());
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) co_return text_error(std::string(kGoalStateUnavailable));
  auto snapshot = current_goal_snapshot(*app);
  if (!snapshot) co_return std::move(snapshot.error());
  if (!*snapshot || !((*snapshot)->lifecycle == GoalLifecycleKnown::blocked)) co_return resume_rejection_output(*snapshot);
  const core::CurrentGoal goal = std::move(**snapshot);

  const goal_service::GoalDriverLimits limits = goal_service::goal_driver_limits(*app);
  if (goal.continuation_count >= limits.max_continuations_per_goal) {
    co_return text_error(fmt::format(
        "The goal continuation budget is spent (continuation {} of {}), so the agent cannot resume it. Ask the "
        "operator to resume the goal with `/goal resume`.",
        goal.continuation_count, limits.max_continuations_per_goal));
  }
  if (goal.agent_resume_count >= limits.max_agent_resumes_per_goal) {
    co_return text_error(fmt::format(
        "The agent-resume allowance for this goal is spent ({} of {} used). Ask the operator to resume the goal with "
        "`/goal resume`.",
        goal.agent_resume_count, limits.max_agent_resumes_per_goal));
  }

  std::optional<ToolOutput> queued;
  std::optional<ResumeGoalSlotGuard> guard;
  {
    std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
    const std::optional<bool> claimed = app->session.turn_slot.try_with([](bool& busy) {
      if (busy) return false;
      busy = true;
      return true;
    });
    if (claimed && *claimed) guard.emplace(app);
    else queued = queue_agent_resume(*app, goal);
  }
  if (queued) co_return std::move(*queued);

  core::GoalId id = goal.id;
  auto resumed = co_await goal_service::resume_goal_for_agent(app, std::move(id));
  guard.reset();
  if (!resumed) {
    if (const auto* failed = std::get_if<goal_service::AgentResumeRejection::Persistence>(&resumed.error().v))
      co_return persistence_output(failed->error);
    co_return text_error("The resume was refused at application: " + resumed.error().display());
  }
  const core::CurrentGoal& now = resumed->goal;
  co_return ToolOutput::success(fmt::format(
      "Goal resumed by the agent (resume {} of {}): {}. Continuation {} of {}; the continuation budget was not reset. "
      "The paired continuation prompt was persisted.",
      now.agent_resume_count, limits.max_agent_resumes_per_goal, now.summary, now.continuation_count,
      limits.max_continuations_per_goal));
}

}  // namespace ow::daemon::tools::goal

#include "daemon/goal_service/agent_resume.hpp"

#include <limits>

#include "base/try.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::goal_service {
namespace {

using core::GoalLifecycleKnown;
using Rejection = AgentResumeRejection;
using Result = std::expected<AgentResume, AgentResumeRejection>;

std::optional<core::CurrentGoal> goal_of(const state::AppState& app) {
  return app.session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
}

// The goal to resume, or why there is none.
std::expected<core::CurrentGoal, Rejection> select(const std::optional<core::CurrentGoal>& current,
                                                   const core::GoalId& id) {
  if (auto selected = goal_for_pending_agent_resume(current, id)) return std::move(*selected);
  if (!current) return std::unexpected(Rejection{Rejection::NoActiveGoal{}});
  if (current->id != id) return std::unexpected(Rejection{Rejection::GoalMismatch{}});
  return std::unexpected(Rejection{Rejection::NotBlocked{current->lifecycle}});
}

std::uint32_t plus_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

std::string_view resume_rejection_text(const core::GoalLifecycle& lifecycle) {
  if (lifecycle == GoalLifecycleKnown::active)
    return "The goal is already active, so no resume is needed. Continue working toward it or complete it.";
  if (lifecycle == GoalLifecycleKnown::paused) {
    return "The goal is paused, and paused goals can only be resumed by the operator with `/goal resume`. Ask the "
           "operator to resume it.";
  }
  if (lifecycle == GoalLifecycleKnown::blocked)
    return "The goal state changed while the resume was being prepared; try again.";
  return "The goal cannot be resumed automatically in its current state. Propose a new goal with propose_goal, or ask "
         "the operator to check it with `/goal`.";
}

std::string AgentResumeRejection::display() const {
  struct Visitor {
    std::string operator()(const NoActiveGoal&) const { return "no active goal to resume"; }
    std::string operator()(const GoalMismatch&) const { return "the active goal no longer matches the resume request"; }
    std::string operator()(const NotBlocked& n) const { return std::string(resume_rejection_text(n.lifecycle)); }
    std::string operator()(const FuelExhausted&) const { return "the goal's continuation fuel is exhausted"; }
    std::string operator()(const AllowanceExhausted&) const { return "the goal's agent-resume allowance is spent"; }
    std::string operator()(const Persistence&) const { return "the goal state could not be persisted"; }
  };
  return std::visit(Visitor{}, v);
}

GoalDriverLimits goal_driver_limits(const state::AppState& app) {
  GoalDriverLimits limits;
  if (const auto config = app.models.config.load(); config && config->config.daemon) {
    limits.max_continuations_per_goal = config->config.daemon->goal_driver.max_continuations_per_goal;
    limits.max_agent_resumes_per_goal = config->config.daemon->goal_driver.max_agent_resumes_per_goal;
  }
  return limits;
}

rt::Task<Result> resume_goal_for_agent(std::shared_ptr<state::AppState> app, core::GoalId id) {
  OW_CO_TRY(auto first, select(goal_of(*app), id));
  const GoalDriverLimits limits = goal_driver_limits(*app);
  if (first.continuation_count >= limits.max_continuations_per_goal)
    co_return Result(std::unexpect, Rejection{Rejection::FuelExhausted{}});
  if (first.agent_resume_count >= limits.max_agent_resumes_per_goal)
    co_return Result(std::unexpect, Rejection{Rejection::AllowanceExhausted{}});
  OW_CO_TRY(auto again, select(goal_of(*app), id));

  const core::PromptId prompt_id = core::PromptId::new_v7();
  const base::Timestamp now = base::Timestamp::from_system(rt::current_clock().utc_now());
  core::CurrentGoal resumed = apply_lifecycle_transition(again, core::make_goal_lifecycle(GoalLifecycleKnown::active), now);
  resumed.updated_at = now;
  resumed.continuation_count = plus_one(resumed.continuation_count);
  resumed.agent_resume_count = plus_one(resumed.agent_resume_count);
  std::string text = agent_loop::turn_runner_impl::text_policy::goal_agent_resume_continuation_text(
      again, resumed.agent_resume_count, limits.max_agent_resumes_per_goal, resumed.continuation_count,
      limits.max_continuations_per_goal);
  std::optional<core::Message> paired =
      core::Message{core::Message::User{std::move(text), prompt_id, core::MessageUserKind::reiterated, now}};
  std::optional<core::CurrentGoal> goal = std::move(resumed);
  std::optional<std::string> no_summary;
  core::GoalTransition transition = core::make_goal_transition(core::GoalTransitionKnown::agent_resumed);
  auto committed = co_await persist_goal_change_with_paired_message(std::move(goal), std::move(no_summary),
                                                                    std::move(transition), std::move(paired), app);
  if (!committed) co_return Result(std::unexpect, Rejection{Rejection::Persistence{std::move(committed.error())}});
  if (!*committed) {
    co_return Result(std::unexpect,
                     Rejection{Rejection::Persistence{GoalServiceError::invalid_payload("agent resume committed no goal")}});
  }
  co_return AgentResume{std::move(**committed), prompt_id};
}

}  // namespace ow::daemon::goal_service

// The agent's own resume of a blocked goal, within the goal's continuation budget and its
// agent-resume allowance. Used by the resume_goal tool, the turn's safe point and the
// goal-control backstop.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/goal/goal.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::goal_service {

// The model-facing reason the agent cannot resume a goal of this lifecycle.
std::string_view resume_rejection_text(const core::GoalLifecycle& lifecycle);

struct AgentResumeRejection {
  struct NoActiveGoal {};
  struct GoalMismatch {};
  struct NotBlocked {
    core::GoalLifecycle lifecycle;
  };
  struct FuelExhausted {};
  struct AllowanceExhausted {};
  struct Persistence {
    GoalServiceError error;
  };
  std::variant<NoActiveGoal, GoalMismatch, NotBlocked, FuelExhausted, AllowanceExhausted, Persistence> v;

  std::string display() const;
  static std::string_view message(const core::GoalLifecycle& lifecycle) { return resume_rejection_text(lifecycle); }
};

struct GoalDriverLimits {
  std::uint64_t max_continuations_per_goal = 50;
  std::uint64_t max_agent_resumes_per_goal = 3;
};
// The limits of the configuration the state holds now (the defaults without a daemon block).
GoalDriverLimits goal_driver_limits(const state::AppState& app);

struct AgentResume {
  core::CurrentGoal goal;
  core::PromptId prompt_id;
};

rt::Task<std::expected<AgentResume, AgentResumeRejection>> resume_goal_for_agent(std::shared_ptr<state::AppState> app,
                                                                                core::GoalId id);

}  // namespace ow::daemon::goal_service

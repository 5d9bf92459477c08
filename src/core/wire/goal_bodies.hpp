// Bodies of the goal routes and the 409 body of deleting a todo that others depend on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/goal/goal.hpp"
#include "core/state/todo_status.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

struct GoalSetRequest {
  std::string summary;
  friend bool operator==(const GoalSetRequest&, const GoalSetRequest&) = default;
};
OW_RL_DECLARE(GoalSetRequest);

struct GoalSetResponse {
  CurrentGoal goal;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const GoalSetResponse&, const GoalSetResponse&) = default;
};
OW_RL_DECLARE(GoalSetResponse);

struct GoalLifecycleResponse {
  CurrentGoal goal;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;
  friend bool operator==(const GoalLifecycleResponse&, const GoalLifecycleResponse&) = default;
};
OW_RL_DECLARE(GoalLifecycleResponse);

// A cleared goal is absence, never a lifecycle state.
struct GoalStatusResponse {
  std::optional<CurrentGoal> current_goal;
  friend bool operator==(const GoalStatusResponse&, const GoalStatusResponse&) = default;
};
OW_RL_DECLARE(GoalStatusResponse);

struct GoalClearQueued {
  GoalId goal_id;
  bool pending = true;
  friend bool operator==(const GoalClearQueued&, const GoalClearQueued&) = default;
};
OW_RL_DECLARE(GoalClearQueued);

struct GoalResumeQueued {
  GoalId goal_id;
  GoalLifecycle lifecycle = make_goal_lifecycle(GoalLifecycleKnown::paused);   // at admission, before the resume
  bool pending = true;
  friend bool operator==(const GoalResumeQueued&, const GoalResumeQueued&) = default;
};
OW_RL_DECLARE(GoalResumeQueued);

// A closed record.
struct TodoDeleteDependent {
  std::uint64_t id = 0;
  std::string title;
  TodoStatus status = TodoStatus::pending;
  friend bool operator==(const TodoDeleteDependent&, const TodoDeleteDependent&) = default;
};
OW_RL_DECLARE(TodoDeleteDependent);

struct TodoDeleteConflictResponse {
  struct DependentsExist {
    std::string code;
    std::string message;
    std::vector<TodoDeleteDependent> dependents;
    friend bool operator==(const DependentsExist&, const DependentsExist&) = default;
  };
  struct TurnInFlight {
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after_seconds;   // the delete route leaves it absent
    friend bool operator==(const TurnInFlight&, const TurnInFlight&) = default;
  };
  std::variant<DependentsExist, TurnInFlight> v;
  // The two bodies the delete route writes, with their fixed codes and messages.
  static TodoDeleteConflictResponse dependents_exist(std::vector<TodoDeleteDependent> dependents);
  static TodoDeleteConflictResponse turn_in_flight();
  friend bool operator==(const TodoDeleteConflictResponse&, const TodoDeleteConflictResponse&) = default;
};
OW_RL_DECLARE(TodoDeleteConflictResponse);

}  // namespace ow::core

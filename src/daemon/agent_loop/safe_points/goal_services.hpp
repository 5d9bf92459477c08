// What the safe points and the tool-delta application ask of the goal service and of the
// reminder builders: the pending-control lookups, goal driver updates, the reminder latches
// and builders, and the repository-status re-fire after a change of directory.
//
// SessionGoalServices is the daemon's: the lookups and every goal change go through the goal
// service (daemon/goal_service), a resume's continuation message becoming durable in the same
// write as the goal change; an agent resume is ineligible. Its reminder builders, the latch and
// the repository status are the daemon's own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timestamp.hpp"
#include "config/effective_config.hpp"
#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/source_control/repo_latch.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::safe_points {

using turn_runner::TurnRunner;

// What a goal change persists: the goal as changed (none for a clear), the transition that
// records the change, the update's time-ordered id and time, and a resume's continuation.
struct GoalDriverUpdate {
  std::optional<core::CurrentGoal> goal;
  core::GoalTransition transition = core::GoalTransitionKnown::reiterated;
  std::string update_id;
  base::Timestamp at;
  std::optional<core::Message> continuation;
};

struct AgentGoalResume {
  enum class Kind { resumed, ineligible, persist_failed };
  Kind kind = Kind::ineligible;
  std::string detail;   // the rejection, or the persistence error
};

// What the repository-status re-fire decides from: the session's current directory and latch.
using source_control::kRepoHooksDisabledKey;
using source_control::RepoLatchProbe;

class GoalServices {
 public:
  virtual ~GoalServices() = default;

  // The current goal when it is the one named; for a resume also only while paused or blocked.
  virtual std::optional<core::CurrentGoal> goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                                  const core::GoalId& id) const = 0;
  virtual std::optional<core::CurrentGoal> goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                                   const core::GoalId& id) const = 0;
  virtual core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                                       base::Timestamp at) const = 0;
  // Persist, then apply to the runner's session state; on failure (its text) neither.
  virtual rt::Task<std::expected<void, std::string>> apply_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                              GoalDriverUpdate update) = 0;
  // The same with the update's continuation message written after the goal change.
  virtual rt::Task<std::expected<void, std::string>> commit_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                               GoalDriverUpdate update) = 0;
  virtual rt::Task<AgentGoalResume> resume_goal_for_agent(std::shared_ptr<TurnRunner> runner, core::GoalId id) = 0;

  virtual std::string goal_fuel_exhaustion_latch_key(const core::GoalId& id) const = 0;
  virtual std::string goal_empty_response_pause_latch_key(const core::GoalId& id) const = 0;
  // Each builder gives a reminder message, or none when it declines (a kind `config` disables).
  virtual std::optional<core::Message> build_goal_fuel_exhausted_message(const config::Config& config,
                                                                        const core::CurrentGoal& goal,
                                                                        std::uint64_t limit) const = 0;
  virtual std::optional<core::Message> build_goal_empty_response_paused_message(const config::Config& config) const = 0;
  virtual std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal,
                                                                   std::string_view tool_name_prefix) const = 0;
  virtual std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const = 0;

  virtual RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state,
                                          const std::filesystem::path& project_root) const = 0;
  virtual core::StateDelta repo_latch_disable_delta() const = 0;
  virtual bool repository_status_enabled(const config::Config& config) const = 0;
  // Blocking: callers run it on the blocking pool.
  virtual std::optional<core::Message> build_cwd_repository_status_message(const std::filesystem::path& dir) const = 0;
};

class SessionGoalServices final : public GoalServices {
 public:
  std::optional<core::CurrentGoal> goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                          const core::GoalId& id) const override;
  std::optional<core::CurrentGoal> goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                           const core::GoalId& id) const override;
  core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                               base::Timestamp at) const override;
  rt::Task<std::expected<void, std::string>> apply_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                      GoalDriverUpdate update) override;
  rt::Task<std::expected<void, std::string>> commit_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                       GoalDriverUpdate update) override;
  rt::Task<AgentGoalResume> resume_goal_for_agent(std::shared_ptr<TurnRunner> runner, core::GoalId id) override;
  std::string goal_fuel_exhaustion_latch_key(const core::GoalId& id) const override;
  std::string goal_empty_response_pause_latch_key(const core::GoalId& id) const override;
  std::optional<core::Message> build_goal_fuel_exhausted_message(const config::Config& config,
                                                                const core::CurrentGoal& goal,
                                                                std::uint64_t limit) const override;
  std::optional<core::Message> build_goal_empty_response_paused_message(const config::Config& config) const override;
  std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal,
                                                           std::string_view tool_name_prefix) const override;
  std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const override;
  RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state,
                                  const std::filesystem::path& project_root) const override;
  core::StateDelta repo_latch_disable_delta() const override;
  bool repository_status_enabled(const config::Config& config) const override;
  std::optional<core::Message> build_cwd_repository_status_message(const std::filesystem::path& dir) const override;
};

inline constexpr std::string_view kGoalCommitNeedsSession = "goal changes need the main session's state";

}  // namespace ow::daemon::agent_loop::safe_points

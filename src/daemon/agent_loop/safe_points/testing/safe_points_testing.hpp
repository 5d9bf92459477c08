// A fixture for the safe points: the turn runner fixture's real application state over a v1
// session on disk, with helpers to queue input, read the events a call sent, and goal services
// whose reminder builders answer with texts of their own. Test code only; the bodies are in
// safe_points_testing.cpp.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "base/log/log.hpp"
#include "daemon/agent_loop/safe_points/goal_services.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop::safe_points::testing {

using ::testing::HasSubstr;

core::Message reminder_message(std::string slug, std::string body);

// The minimal services, with builders that give a reminder and a repository status that can
// be switched on; counts what it was asked.
class AnsweringGoalServices final : public GoalServices {
 public:
  AnsweringGoalServices();
  ~AnsweringGoalServices() override;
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
  std::optional<core::Message> build_goal_fuel_exhausted_message(const config::Config&, const core::CurrentGoal&,
                                                                std::uint64_t limit) const override;
  std::optional<core::Message> build_goal_empty_response_paused_message(const config::Config&) const override;
  std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal, std::string_view) const override;
  std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const override;
  RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state,
                                  const std::filesystem::path& project_root) const override;
  core::StateDelta repo_latch_disable_delta() const override;
  bool repository_status_enabled(const config::Config&) const override;
  std::optional<core::Message> build_cwd_repository_status_message(const std::filesystem::path& dir) const override;

  SessionGoalServices inner;
  bool repository_status = false;
  bool directories_differ = false;
  mutable std::atomic<int> repository_builds{0};
};

class SafePointTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  SafePointTest();
  ~SafePointTest() override;
  void SetUp() override;

  std::optional<pending_turn_input::EnqueuedItem> queue(std::string content,
                                                        std::vector<core::PromptImagePart> images = {},
                                                        std::vector<pending_turn_input::QueuedPromptContext> contexts = {});
  std::vector<std::string> queued_contents() const;
  std::uint64_t queue_revision() const;
  std::vector<core::DaemonEvent> events();
  static std::vector<std::string> kinds(const std::vector<core::DaemonEvent>& events);
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events) {
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    }
    return out;
  }
  core::DurableSessionState session_state() const;
  void set_goal(core::CurrentGoal goal);
  static core::CurrentGoal goal(std::string id, core::GoalLifecycle lifecycle, std::uint32_t continuations = 0);
  // The messages of the session log, by type tag.
  std::vector<std::string> log_tags() const;

  std::shared_ptr<SafePointServices> services_;
};

}  // namespace ow::daemon::agent_loop::safe_points::testing

// A fixture for the safe points: the turn runner fixture's real application state over a v1
// session on disk, with helpers to queue input, read the events a call sent, and goal services
// whose reminder builders answer (the minimal ones decline). Test code only.
#pragma once

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "base/log/log.hpp"
#include "daemon/agent_loop/safe_points/goal_services.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"

namespace ow::daemon::agent_loop::safe_points::testing {

using ::testing::HasSubstr;

inline core::Message reminder_message(std::string slug, std::string body) {
  core::SystemReminder r;
  r.slug = std::move(slug);
  r.display_name = r.slug;
  r.body = std::move(body);
  r.reason = core::KnownSystemReminderReason::GoalReminder{};
  r.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(r)}};
}

// The minimal services, with builders that give a reminder and a repository status that can
// be switched on; counts what it was asked.
class AnsweringGoalServices final : public GoalServices {
 public:
  std::optional<core::CurrentGoal> goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                          const core::GoalId& id) const override {
    return inner.goal_for_pending_clear(goal, id);
  }
  std::optional<core::CurrentGoal> goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                           const core::GoalId& id) const override {
    return inner.goal_for_pending_resume(goal, id);
  }
  core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                               base::Timestamp at) const override {
    return inner.apply_lifecycle_transition(std::move(goal), lifecycle, at);
  }
  rt::Task<std::expected<void, std::string>> apply_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                      GoalDriverUpdate update) override {
    return inner.apply_goal_driver_update(std::move(runner), std::move(update));
  }
  rt::Task<std::expected<void, std::string>> commit_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                       GoalDriverUpdate update) override {
    return inner.commit_goal_driver_update(std::move(runner), std::move(update));
  }
  rt::Task<AgentGoalResume> resume_goal_for_agent(std::shared_ptr<TurnRunner> runner, core::GoalId id) override {
    return inner.resume_goal_for_agent(std::move(runner), std::move(id));
  }
  std::string goal_fuel_exhaustion_latch_key(const core::GoalId& id) const override {
    return inner.goal_fuel_exhaustion_latch_key(id);
  }
  std::string goal_empty_response_pause_latch_key(const core::GoalId& id) const override {
    return inner.goal_empty_response_pause_latch_key(id);
  }
  std::optional<core::Message> build_goal_fuel_exhausted_message(const core::CurrentGoal&, std::uint64_t limit) const override {
    return reminder_message("goal-fuel", "fuel exhausted after " + std::to_string(limit));
  }
  std::optional<core::Message> build_goal_empty_response_paused_message(const core::CurrentGoal&) const override {
    return reminder_message("goal-paused", "paused after empty responses");
  }
  std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal, std::string_view) const override {
    return reminder_message("goal-reminder", "the goal: " + goal.summary);
  }
  std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const override {
    return reminder_message("goal-state", goal ? goal->summary : "no goal");
  }
  RepoLatchProbe repo_latch_probe(const core::DurableSessionState& state,
                                  const std::filesystem::path& project_root) const override {
    RepoLatchProbe probe = inner.repo_latch_probe(state, project_root);
    probe.directories_differ = directories_differ;
    return probe;
  }
  core::StateDelta repo_latch_disable_delta() const override { return inner.repo_latch_disable_delta(); }
  bool repository_status_enabled(const config::SystemRemindersConfig&) const override { return repository_status; }
  std::optional<core::Message> build_cwd_repository_status_message(const std::filesystem::path& dir) const override {
    ++repository_builds;
    return reminder_message("repository-status", "status of " + dir.string());
  }

  MinimalGoalServices inner;
  bool repository_status = false;
  bool directories_differ = false;
  mutable std::atomic<int> repository_builds{0};
};

class SafePointTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    services_ = std::make_shared<SafePointServices>();
    runner_->session.safe_point_services = services_;
    runner_->model.model.name = "m1";
  }

  std::optional<pending_turn_input::EnqueuedItem> queue(std::string content,
                                                        std::vector<core::PromptImagePart> images = {},
                                                        std::vector<pending_turn_input::QueuedPromptContext> contexts = {}) {
    return app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
      return q.enqueue(prompt_, std::move(content), std::move(images), std::move(contexts));
    });
  }
  std::vector<std::string> queued_contents() const {
    return app_->session.pending_turn_input.with([](const pending_turn_input::PendingTurnInputQueue& q) {
      std::vector<std::string> out;
      for (const auto& item : q.items()) out.push_back(item.content);
      return out;
    });
  }
  std::uint64_t queue_revision() const {
    return app_->session.pending_turn_input.with([](const pending_turn_input::PendingTurnInputQueue& q) { return q.revision(); });
  }
  std::vector<core::DaemonEvent> events() {
    std::vector<core::DaemonEvent> out;
    while (auto e = next_event()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<core::DaemonEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
  }
  template <class K>
  static std::vector<K> of(const std::vector<core::DaemonEvent>& events) {
    std::vector<K> out;
    for (const auto& e : events) {
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    }
    return out;
  }
  core::DurableSessionState session_state() const { return app_->session.session_state.get(); }
  void set_goal(core::CurrentGoal goal) {
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.goal = std::move(goal); });
  }
  static core::CurrentGoal goal(std::string id, core::GoalLifecycle lifecycle, std::uint32_t continuations = 0) {
    core::CurrentGoal g;
    g.id = core::GoalId(std::move(id));
    g.lifecycle = lifecycle;
    g.summary = "ship it";
    g.continuation_count = continuations;
    return g;
  }
  // The messages of the session log, by type tag.
  std::vector<std::string> log_tags() const {
    std::vector<std::string> out;
    for (const auto& m : on_disk()) out.emplace_back(m.type_tag());
    return out;
  }

  std::shared_ptr<SafePointServices> services_;
};

}  // namespace ow::daemon::agent_loop::safe_points::testing

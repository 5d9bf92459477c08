#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"

namespace ow::daemon::agent_loop::safe_points::testing {

core::Message reminder_message(std::string slug, std::string body) {
  core::SystemReminder r;
  r.slug = std::move(slug);
  r.display_name = r.slug;
  r.body = std::move(body);
  r.reason = core::KnownSystemReminderReason::GoalReminder{};
  r.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(r)}};
}

AnsweringGoalServices::AnsweringGoalServices() = default;
AnsweringGoalServices::~AnsweringGoalServices() = default;

std::optional<core::CurrentGoal> AnsweringGoalServices::goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                                               const core::GoalId& id) const {
  return inner.goal_for_pending_clear(goal, id);
}
std::optional<core::CurrentGoal> AnsweringGoalServices::goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                                                const core::GoalId& id) const {
  return inner.goal_for_pending_resume(goal, id);
}
core::CurrentGoal AnsweringGoalServices::apply_lifecycle_transition(core::CurrentGoal goal, core::GoalLifecycle lifecycle,
                                                                    base::Timestamp at) const {
  return inner.apply_lifecycle_transition(std::move(goal), lifecycle, at);
}
rt::Task<std::expected<void, std::string>> AnsweringGoalServices::apply_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                                           GoalDriverUpdate update) {
  return inner.apply_goal_driver_update(std::move(runner), std::move(update));
}
rt::Task<std::expected<void, std::string>> AnsweringGoalServices::commit_goal_driver_update(std::shared_ptr<TurnRunner> runner,
                                                                                            GoalDriverUpdate update) {
  return inner.commit_goal_driver_update(std::move(runner), std::move(update));
}
rt::Task<AgentGoalResume> AnsweringGoalServices::resume_goal_for_agent(std::shared_ptr<TurnRunner> runner, core::GoalId id) {
  return inner.resume_goal_for_agent(std::move(runner), std::move(id));
}
std::string AnsweringGoalServices::goal_fuel_exhaustion_latch_key(const core::GoalId& id) const {
  return inner.goal_fuel_exhaustion_latch_key(id);
}
std::string AnsweringGoalServices::goal_empty_response_pause_latch_key(const core::GoalId& id) const {
  return inner.goal_empty_response_pause_latch_key(id);
}
std::optional<core::Message> AnsweringGoalServices::build_goal_fuel_exhausted_message(const config::Config&,
                                                                                      const core::CurrentGoal&,
                                                                                      std::uint64_t limit) const {
  return reminder_message("goal-fuel", "fuel exhausted after " + std::to_string(limit));
}
std::optional<core::Message> AnsweringGoalServices::build_goal_empty_response_paused_message(const config::Config&) const {
  return reminder_message("goal-paused", "paused after empty responses");
}
std::optional<core::Message> AnsweringGoalServices::build_goal_reminder_message(const core::CurrentGoal& goal,
                                                                                std::string_view) const {
  return reminder_message("goal-reminder", "the goal: " + goal.summary);
}
std::optional<core::Message> AnsweringGoalServices::build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const {
  return reminder_message("goal-state", goal ? goal->summary : "no goal");
}
RepoLatchProbe AnsweringGoalServices::repo_latch_probe(const core::DurableSessionState& state,
                                                       const std::filesystem::path& project_root) const {
  RepoLatchProbe probe = inner.repo_latch_probe(state, project_root);
  probe.directories_differ = directories_differ;
  return probe;
}
core::StateDelta AnsweringGoalServices::repo_latch_disable_delta() const { return inner.repo_latch_disable_delta(); }
bool AnsweringGoalServices::repository_status_enabled(const config::Config&) const { return repository_status; }
std::optional<core::Message> AnsweringGoalServices::build_cwd_repository_status_message(const std::filesystem::path& dir) const {
  ++repository_builds;
  return reminder_message("repository-status", "status of " + dir.string());
}

SafePointTest::SafePointTest() = default;
SafePointTest::~SafePointTest() = default;

void SafePointTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  services_ = std::make_shared<SafePointServices>();
  runner_->session.safe_point_services = services_;
  runner_->model.model.name = "m1";
}

std::optional<pending_turn_input::EnqueuedItem> SafePointTest::queue(std::string content,
                                                                     std::vector<core::PromptImagePart> images,
                                                                     std::vector<pending_turn_input::QueuedPromptContext> contexts) {
  return app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
    return q.enqueue(prompt_, std::move(content), std::move(images), std::move(contexts));
  });
}
std::vector<std::string> SafePointTest::queued_contents() const {
  return app_->session.pending_turn_input.with([](const pending_turn_input::PendingTurnInputQueue& q) {
    std::vector<std::string> out;
    for (const auto& item : q.items()) out.push_back(item.content);
    return out;
  });
}
std::uint64_t SafePointTest::queue_revision() const {
  return app_->session.pending_turn_input.with([](const pending_turn_input::PendingTurnInputQueue& q) { return q.revision(); });
}
std::vector<core::DaemonEvent> SafePointTest::events() {
  std::vector<core::DaemonEvent> out;
  while (auto e = next_event()) out.push_back(std::move(*e));
  return out;
}
std::vector<std::string> SafePointTest::kinds(const std::vector<core::DaemonEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type_name());
  return out;
}
core::DurableSessionState SafePointTest::session_state() const { return app_->session.session_state.get(); }
void SafePointTest::set_goal(core::CurrentGoal goal) {
  app_->session.session_state.with([&](core::DurableSessionState& s) { s.goal = std::move(goal); });
}
core::CurrentGoal SafePointTest::goal(std::string id, core::GoalLifecycle lifecycle, std::uint32_t continuations) {
  core::CurrentGoal g;
  g.id = core::GoalId(std::move(id));
  g.lifecycle = lifecycle;
  g.summary = "ship it";
  g.continuation_count = continuations;
  return g;
}
std::vector<std::string> SafePointTest::log_tags() const {
  std::vector<std::string> out;
  for (const auto& m : on_disk()) out.emplace_back(m.type_tag());
  return out;
}

}  // namespace ow::daemon::agent_loop::safe_points::testing

// The goal-control backstop: a goal resume or clear queued while a turn ran, and not taken by
// one of that turn's safe points, is applied once the turn has given the slot back. The task
// claims the free slot under the arbitration lock (or leaves the control queued for the next
// release), applies the control through the goal service and releases the slot again, which
// starts the continuation turn of an operator resume.
#include <mutex>

#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/agent_loop/safe_points/goal_services.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/goal_service/agent_resume.hpp"
#include "daemon/goal_service/goal_service.hpp"
#include "daemon/permissions/classifier/classifier_error.hpp"
#include "daemon/routes/goal/goal_routes.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes::goal {
namespace {

constexpr std::string_view kBackstopTarget = "ostrawind_daemon::notification_drain";

using Control = state::PendingGoalControl;
using goal_service::GoalServiceError;

// Gives the slot back through the arbiter on every path out of the backstop.
class GoalControlReleaseGuard {
 public:
  explicit GoalControlReleaseGuard(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  GoalControlReleaseGuard(const GoalControlReleaseGuard&) = delete;
  GoalControlReleaseGuard& operator=(const GoalControlReleaseGuard&) = delete;
  ~GoalControlReleaseGuard() { session_switch::release_slot_on_cloned_state(app_); }

 private:
  std::shared_ptr<state::AppState> app_;
};

void emit_goal_control_failed(const state::AppState& app, core::GoalControlKindKnown kind, const core::GoalId& id,
                              const GoalServiceError& error) {
  std::string message = permissions::classifier::sanitize_error_message(goal_control_failure_message(error));
  // Full or closed: dropped.
  (void)app.events.event_sender.try_send(
      core::DaemonEvent(core::DaemonEvent::GoalControlFailed{kind, id, std::move(message)}));
}

std::string tool_name_prefix(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  if (!config) return {};
  return turn_runner::resolve_main_session_selection(app, *config).model.tool_name_prefix.value_or("");
}

bool claim_slot(state::AppState& app) {
  std::lock_guard lock(app.session.arbitration->turn_slot_arbitration);
  return app.session.turn_slot.with([](bool& busy) {
    if (busy) return false;
    busy = true;
    return true;
  });
}

rt::Task<void> resume_for_operator(std::shared_ptr<state::AppState> app, std::optional<core::CurrentGoal> current,
                                   core::GoalId id) {
  std::optional<core::CurrentGoal> resumable = goal_service::goal_for_pending_resume(current, id);
  if (!resumable) {
    OW_LOG_INFO(kBackstopTarget, "queued goal resume discarded at slot release: goal no longer resumable",
                {"goal_id", id.as_str()});
    co_return;
  }
  core::CurrentGoal active = goal_service::apply_lifecycle_transition(std::move(*resumable), core::GoalLifecycleKnown::active);
  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  std::optional<core::CurrentGoal> changed = std::move(active);
  std::optional<std::string> no_summary;
  core::GoalTransition resumed_transition = core::make_goal_transition(core::GoalTransitionKnown::resumed);
  auto committed = co_await goal_service::apply_goal_driver_update(std::move(changed), std::move(no_summary),
                                                                   std::move(resumed_transition), app);
  if (!committed) {
    OW_LOG_ERROR(kBackstopTarget, "queued goal resume backstop persistence failed", {"goal_id", id.as_str()},
                 {"error", committed.error().debug()});
    emit_goal_control_failed(*app, core::GoalControlKindKnown::resume, id, committed.error());
    co_return;
  }
  if (!*committed) co_return;
  const core::CurrentGoal& resumed = **committed;
  std::string text =
      agent_loop::turn_runner_impl::text_policy::goal_resume_continuation_text(resumed, tool_name_prefix(*app));
  const bool enqueued = app->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
    return queue.enqueue(core::PromptId::new_v7(), text, {}, {}).has_value();
  });
  if (enqueued) co_return;
  OW_LOG_ERROR(kBackstopTarget,
               "queued goal resume backstop could not enqueue its continuation; persisting the paired resume prompt "
               "durably instead",
               {"goal_id", id.as_str()}, {"error", "pending input queue is full"});
  const rl::Timestamp now = rl::Timestamp::from_system(rt::current_clock().utc_now());
  core::Message paired{core::Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::reiterated, now}};
  std::optional<core::CurrentGoal> again = resumed;
  std::optional<std::string> no_fallback_summary;
  std::optional<core::Message> paired_message = std::move(paired);
  core::GoalTransition reiterated = core::make_goal_transition(core::GoalTransitionKnown::reiterated);
  auto fallback = co_await goal_service::persist_goal_change_with_paired_message(
      std::move(again), std::move(no_fallback_summary), std::move(reiterated), std::move(paired_message), app);
  if (!fallback) {
    OW_LOG_ERROR(kBackstopTarget, "queued goal resume backstop durable fallback also failed", {"goal_id", id.as_str()},
                 {"fallback_error", fallback.error().debug()});
    emit_goal_control_failed(*app, core::GoalControlKindKnown::resume, id, fallback.error());
  }
}

rt::Task<void> clear_queued(std::shared_ptr<state::AppState> app, std::optional<core::CurrentGoal> current,
                            core::GoalId id) {
  if (!goal_service::goal_for_pending_clear(current, id)) {
    OW_LOG_INFO(kBackstopTarget, "queued goal clear discarded at slot release: goal no longer present",
                {"goal_id", id.as_str()});
    co_return;
  }
  std::optional<core::CurrentGoal> no_goal;
  std::optional<std::string> no_summary;
  core::GoalTransition cleared_transition = core::make_goal_transition(core::GoalTransitionKnown::cleared);
  auto cleared = co_await goal_service::apply_goal_driver_update(std::move(no_goal), std::move(no_summary),
                                                                 std::move(cleared_transition), app);
  if (!cleared) {
    OW_LOG_ERROR(kBackstopTarget, "queued goal clear backstop persistence failed", {"goal_id", id.as_str()},
                 {"error", cleared.error().debug()});
    emit_goal_control_failed(*app, core::GoalControlKindKnown::clear, id, cleared.error());
  }
}

// The agent's queued resume; its continuation message waits in history for the next turn.
rt::Task<void> resume_for_agent(std::shared_ptr<state::AppState> app, core::GoalId id) {
  core::GoalId requested = id;
  auto resumed = co_await goal_service::resume_goal_for_agent(app, std::move(requested));
  if (resumed) co_return;
  if (const auto* failed = std::get_if<goal_service::AgentResumeRejection::Persistence>(&resumed.error().v)) {
    OW_LOG_ERROR(kBackstopTarget, "agent resume backstop persistence failed", {"goal_id", id.as_str()},
                 {"error", failed->error.debug()});
    emit_goal_control_failed(*app, core::GoalControlKindKnown::resume, id, failed->error);
    co_return;
  }
  OW_LOG_INFO(kBackstopTarget, "agent resume discarded at slot release: ineligible", {"goal_id", id.as_str()},
              {"rejection", resumed.error().display()});
}

rt::Task<void> run_goal_control_backstop(std::shared_ptr<state::AppState> app) {
  if (!claim_slot(*app)) co_return;   // the control stays queued for the next release
  GoalControlReleaseGuard release(app);
  std::optional<Control> control =
      app->session.pending_goal_control.with([](std::optional<Control>& slot) { return std::exchange(slot, std::nullopt); });
  if (!control) co_return;
  const std::optional<core::CurrentGoal> current = current_goal_snapshot(*app);
  switch (control->kind) {
    case Control::Kind::queued_resume: co_await resume_for_operator(app, current, control->goal_id); break;
    case Control::Kind::queued_clear: co_await clear_queued(app, current, control->goal_id); break;
    case Control::Kind::agent_resume: co_await resume_for_agent(app, control->goal_id); break;
  }
}

}  // namespace

std::string goal_control_failure_message(const GoalServiceError& error) {
  using K = GoalServiceError::Kind;
  switch (error.kind) {
    case K::DurableStateInconsistent: return "the session's durable state is inconsistent; restart the daemon before retrying";
    case K::LockPoisoned: return "an internal session lock (" + error.text + ") failed; restart the daemon";
    case K::HistoryAppend: return "writing the change to the session log failed: " + error.text;
    case K::InvalidPayload: return "the change was rejected as invalid: " + error.text;
    case K::Dispatch: return "the change was saved but could not be announced to attached clients";
  }
  return "the change was saved but could not be announced to attached clients";
}

bool start_queued_goal_control(std::shared_ptr<state::AppState> app) {
  const bool queued =
      app->session.pending_goal_control.with([](const std::optional<Control>& slot) { return slot.has_value(); });
  if (!queued) return false;
  try {
    rt::spawn(run_goal_control_backstop(std::move(app)), "goal-control-backstop");
  } catch (const std::exception& e) {
    // Released off the runtime: the control stays queued for the next release.
    OW_LOG_WARN(kBackstopTarget, "failed to start the goal-control backstop", {"err", std::string(e.what())});
    return false;
  }
  return true;
}

}  // namespace ow::daemon::routes::goal

#include "daemon/agent_loop/safe_points/safe_points.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "core/tool/job_manager.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/safe_points/safe_point_services.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

constexpr std::string_view kSafePointsTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::safe_points";

namespace text = turn_runner_impl::text_policy;
using Outcome = std::expected<SafePointOutcome, TurnError>;
using Control = state::PendingGoalControl;

TurnError provider_text_error(std::string message) {
  core::ProviderError::Transport transport;
  transport.message = std::move(message);
  return TurnError::provider(core::ProviderError{std::move(transport)});
}

// "failed to persist {what}: {error}", as the history persistence words it.
TurnError persist_text_error(std::string_view what, std::string_view error) {
  return provider_text_error("failed to persist " + std::string(what) + ": " + std::string(error));
}

bool turn_cancel_changed(const TurnRunner& runner) {
  if (!runner.signals.turn_cancel) return false;
  auto changed = runner.signals.turn_cancel->has_changed();
  return changed && *changed;
}

std::uint64_t max_continuations_per_goal(const TurnRunner& runner) {
  if (runner.session.config && runner.session.config->config.daemon)
    return runner.session.config->config.daemon->goal_driver.max_continuations_per_goal;
  return kDefaultMaxContinuationsPerGoal;
}

std::string tool_name_prefix(const TurnRunner& runner) { return runner.tools.tool_name_prefix.value_or(""); }

bool latch_is_set(const TurnRunner& runner, const std::string& key) {
  std::shared_ptr<SessionStateSlot> state = session_state_of(runner);
  if (!state) return false;
  return state->with([&](const core::DurableSessionState& s) {
    const auto found = s.session_scratch.find(key);
    return found != s.session_scratch.end() && found->second.is_bool() && found->second.as_bool();
  });
}

bool live_job_deferral_on(const TurnRunner& runner) {
  return runner.session.app && *runner.session.app->session.goal_continuation_defers_to_live_jobs.load();
}

GoalDriverUpdate driver_update(std::optional<core::CurrentGoal> goal, core::GoalTransition transition) {
  GoalDriverUpdate update;
  update.goal = std::move(goal);
  update.transition = std::move(transition);
  update.update_id = base::new_uuid_v7().to_string();
  update.at = base::now_utc();
  return update;
}

// Whether the safe point goes on with its later steps (nullopt) or ends with this outcome.
rt::Task<std::optional<Outcome>> take_goal_control(std::shared_ptr<TurnRunner> runner, Control control,
                                                   std::shared_ptr<GoalServices> goals) {
  const std::string goal_id = control.goal_id.as_str();
  const std::optional<core::CurrentGoal> goal = current_goal(*runner);
  switch (control.kind) {
    case Control::Kind::queued_clear: {
      if (!goals->goal_for_pending_clear(goal, control.goal_id)) {
        OW_LOG_INFO(kSafePointsTarget, "queued goal clear discarded: goal no longer present at the safe point", {"goal_id", goal_id});
        co_return std::nullopt;
      }
      GoalDriverUpdate update = driver_update(std::nullopt, core::GoalTransitionKnown::cleared);
      auto cleared = co_await goals->apply_goal_driver_update(runner, std::move(update));
      if (!cleared) {
        OW_LOG_ERROR(kSafePointsTarget, "queued goal clear persistence failed at safe point", {"goal_id", goal_id},
                     {"err", cleared.error()});
        co_return Outcome(std::unexpect, queued_goal_control_persist_error("queued goal clear", cleared.error()));
      }
      co_return std::nullopt;
    }
    case Control::Kind::queued_resume: {
      std::optional<core::CurrentGoal> resumable = goals->goal_for_pending_resume(goal, control.goal_id);
      if (!resumable) {
        OW_LOG_INFO(kSafePointsTarget, "queued goal resume discarded: goal no longer resumable at the safe point",
                    {"goal_id", goal_id});
        co_return std::nullopt;
      }
      GoalDriverUpdate update = driver_update(std::nullopt, core::GoalTransitionKnown::resumed);
      core::CurrentGoal resumed =
          goals->apply_lifecycle_transition(std::move(*resumable), core::GoalLifecycleKnown::active, update.at);
      core::Message::User continuation{text::goal_resume_continuation_text(resumed, tool_name_prefix(*runner)),
                                       runner->identity.prompt_id, core::MessageUserKind::reiterated, update.at};
      update.goal = std::move(resumed);
      update.continuation = core::Message{std::move(continuation)};
      auto committed = co_await goals->commit_goal_driver_update(runner, std::move(update));
      if (!committed) {
        OW_LOG_ERROR(kSafePointsTarget, "queued goal resume persistence failed", {"goal_id", goal_id}, {"err", committed.error()});
        co_return Outcome(std::unexpect, queued_goal_control_persist_error("queued goal resume", committed.error()));
      }
      co_return Outcome(SafePointOutcome::goal_continues);
    }
    case Control::Kind::agent_resume: {
      AgentGoalResume resume = co_await goals->resume_goal_for_agent(runner, control.goal_id);
      switch (resume.kind) {
        case AgentGoalResume::Kind::ineligible:
          OW_LOG_INFO(kSafePointsTarget, "agent resume discarded at safe point: ineligible", {"goal_id", goal_id},
                      {"rejection", resume.detail});
          co_return std::nullopt;
        case AgentGoalResume::Kind::persist_failed:
          OW_LOG_ERROR(kSafePointsTarget, "agent resume persistence failed at safe point", {"goal_id", goal_id},
                       {"error", resume.detail});
          co_return Outcome(std::unexpect, queued_goal_control_persist_error("agent goal resume", resume.detail));
        case AgentGoalResume::Kind::resumed:
          co_return Outcome(SafePointOutcome::goal_continues);
      }
      co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

// Persists a latched reminder once per latch key.
// `label` names a literal: it outlives every suspension.
rt::Task<std::expected<void, TurnError>> give_latched_reminder(std::shared_ptr<TurnRunner> runner, std::string key,
                                                               std::optional<core::Message> reminder,
                                                               std::string_view label) {
  if (!reminder) co_return std::expected<void, TurnError>{};
  auto persisted = co_await turn_runner_impl::persist_latch_with_reminder(runner, std::move(key), std::move(*reminder));
  if (!persisted) co_return std::unexpected(persist_text_error(label, persisted.error()));
  co_return std::expected<void, TurnError>{};
}

}  // namespace

std::string_view as_str(SafePointOutcome outcome) {
  switch (outcome) {
    case SafePointOutcome::cancelled: return "cancelled";
    case SafePointOutcome::reload_queued: return "reload_queued";
    case SafePointOutcome::input_drained: return "input_drained";
    case SafePointOutcome::goal_continues: return "goal_continues";
    case SafePointOutcome::settled: return "settled";
  }
  return "settled";
}

std::optional<dispatch::ScopedEventSender> parent_events_sender(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->event_sender();
  return runner.session.parent_event_sender;
}

TurnError queued_goal_control_persist_error(std::string_view label, std::string_view error) {
  return provider_text_error(std::string(label) + " persistence failed: " + std::string(error));
}

rt::Task<history::Result<void>> append_safe_point_message(std::shared_ptr<TurnRunner> runner, std::string text,
                                                          core::PromptId prompt_id) {
  std::vector<core::Message> one;
  one.push_back(core::Message{core::Message::User{std::move(text), std::move(prompt_id), core::MessageUserKind::reiterated,
                                                  base::now_utc()}});
  co_return co_await turn_runner_impl::append_messages(runner, std::move(one));
}

rt::Task<Outcome> apply_pending_goal_control_at_safe_point(std::shared_ptr<TurnRunner> runner,
                                                           std::uint32_t consecutive_empty_responses,
                                                           std::optional<core::PromptId>* drained_prompt) {
  if (turn_cancel_changed(*runner)) co_return SafePointOutcome::cancelled;
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (app && app->reload_is_queued()) co_return SafePointOutcome::reload_queued;

  OW_CO_TRY(auto drained, co_await drain_pending_turn_input_at_safe_point(runner));
  if (drained) {
    if (drained_prompt) *drained_prompt = *drained;
    co_return SafePointOutcome::input_drained;
  }

  // Goal work is the main session's alone.
  if (!runner->is_main_session() || !app) co_return SafePointOutcome::settled;
  const SafePointServices services = safe_point_services(*runner);

  std::optional<Control> control =
      app->session.pending_goal_control.with([](std::optional<Control>& slot) { return std::exchange(slot, std::nullopt); });
  if (control) {
    auto taken = co_await take_goal_control(runner, std::move(*control), services.goals);
    if (taken) co_return std::move(*taken);
  }

  if (consecutive_empty_responses >= 2) {
    const std::optional<core::CurrentGoal> goal = current_goal(*runner);
    if (goal && goal->lifecycle == core::GoalLifecycleKnown::active) {
      text::log_decline(text::DeclineReason{text::DeclineReason::LastTurnEmptyGiveUp{goal->id, consecutive_empty_responses}});
      std::string key = services.goals->goal_empty_response_pause_latch_key(goal->id);
      if (!latch_is_set(*runner, key)) {
        std::optional<core::Message> reminder = services.goals->build_goal_empty_response_paused_message(reminder_config(*runner));
        OW_CO_TRY(std::ignore, co_await give_latched_reminder(runner, std::move(key), std::move(reminder),
                                                    "goal empty-response pause reminder"));
      }
      co_return SafePointOutcome::settled;
    }
  }

  auto continued = co_await queue_goal_continuation_at_safe_point(runner);
  if (!continued) co_return Outcome(std::unexpect, std::move(continued.error()));
  co_return *continued ? SafePointOutcome::goal_continues : SafePointOutcome::settled;
}

rt::Task<std::expected<bool, TurnError>> queue_goal_continuation_at_safe_point(std::shared_ptr<TurnRunner> runner) {
  using Result = std::expected<bool, TurnError>;
  if (!runner->is_main_session() || !runner->session.app) co_return false;
  const SafePointServices services = safe_point_services(*runner);
  const std::uint64_t limit = max_continuations_per_goal(*runner);
  std::optional<core::CurrentGoal> goal = current_goal(*runner);

  if (std::optional<text::DeclineReason> declined = text::decline_reason(goal, limit, false)) {
    text::log_decline(*declined);
    if (const auto* fuel = std::get_if<text::DeclineReason::FuelExhausted>(&declined->value)) {
      std::shared_ptr<SessionStateSlot> state = session_state_of(*runner);
      const bool notified = state && state->with([&](const core::DurableSessionState& s) {
        return text::goal_fuel_exhaustion_notified(s, fuel->goal_id);
      });
      if (!notified && goal) {
        std::optional<core::Message> reminder = services.goals->build_goal_fuel_exhausted_message(reminder_config(*runner), *goal, limit);
        std::string key = services.goals->goal_fuel_exhaustion_latch_key(goal->id);
        OW_CO_TRY(std::ignore, co_await give_latched_reminder(runner, std::move(key), std::move(reminder),
                                                    "goal fuel exhaustion reminder"));
      }
    }
    co_return false;
  }
  if (!goal) co_return false;

  if (live_job_deferral_on(*runner)) {
    std::shared_ptr<core::JobManager> jobs = runner->session.app->services.job_manager;
    bool live = false;
    if (jobs) live = co_await jobs->has_live_terminating_jobs();
    if (live) {
      if (std::optional<text::DeclineReason> deferred = text::decline_reason(goal, limit, true)) {
        text::log_decline(*deferred);
        co_return false;
      }
    }
  }

  // The message numbers this continuation from the count before it: the first reads 1/limit and the
  // last limit/limit, the number the fuel check stops at.
  const std::string prefix = tool_name_prefix(*runner);
  std::string continuation = text::goal_continuation_text(*goal, limit, prefix);

  GoalDriverUpdate update = driver_update(std::nullopt, core::GoalTransitionKnown::reiterated);
  if (goal->continuation_count < std::numeric_limits<std::uint32_t>::max()) ++goal->continuation_count;
  goal->last_reiterated_at = update.at;
  goal->updated_at = update.at;
  update.goal = *goal;
  const std::string goal_id = goal->id.as_str();
  auto persisted = co_await services.goals->apply_goal_driver_update(runner, std::move(update));
  if (!persisted) {
    OW_LOG_ERROR(kSafePointsTarget, "goal continuation persistence failed", {"goal_id", goal_id}, {"err", persisted.error()});
    co_return Result(std::unexpect, provider_text_error("goal continuation persistence failed: " + persisted.error()));
  }

  auto appended = co_await append_safe_point_message(runner, std::move(continuation), runner->identity.prompt_id);
  if (!appended) co_return Result(std::unexpect, turn_runner_impl::reminder_persist_error("goal continuation message", appended.error()));

  const std::uint32_t count = goal->continuation_count;
  const config::Config& config = reminder_config(*runner);
  // The kind can be listed as disabled like any other, so the listing is honoured here too.
  if (count != 0 && count % kGoalReminderEveryContinuations == 0 &&
      system_reminders::reminder_kind_enabled(config, "goal-reminder")) {
    if (std::optional<core::Message> reminder = services.goals->build_goal_reminder_message(*goal, prefix)) {
      core::Message announced = *reminder;
      auto added = co_await turn_runner_impl::append_message(runner, std::move(*reminder));
      if (!added)
        co_return Result(std::unexpect, provider_text_error("failed to persist goal reminder: " + added.error().display()));
      co_await system_reminders::emit_system_reminder_event(runner, std::move(announced));
    }
  }
  co_return true;
}

}  // namespace ow::daemon::agent_loop::safe_points

#include "daemon/goal_service/goal_service.hpp"

#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core/event/daemon_event.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/state_delta.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::goal_service {
namespace {

using core::GoalTransitionKnown;

std::atomic<bool> g_abandon_after_append{false};

enum class TransitionClass { goal, proposal, cleared, unknown };

TransitionClass classify(const core::GoalTransition& transition) {
  const std::optional<GoalTransitionKnown> known = transition.known();
  if (!known) return TransitionClass::unknown;
  switch (*known) {
    case GoalTransitionKnown::proposed:
    case GoalTransitionKnown::accepted:
    case GoalTransitionKnown::rejected: return TransitionClass::proposal;
    case GoalTransitionKnown::cleared: return TransitionClass::cleared;
    default: return TransitionClass::goal;
  }
}

bool is_lifecycle(const core::CurrentGoal& goal, core::GoalLifecycleKnown lifecycle) { return goal.lifecycle == lifecycle; }

base::Timestamp plus_one_millisecond(base::Timestamp t) {
  t.nanos += 1'000'000;
  if (t.nanos >= 1'000'000'000) {
    t.nanos -= 1'000'000'000;
    ++t.seconds;
  }
  return t;
}

std::string absolute_goal_file(const std::filesystem::path& session_dir, const core::CurrentGoal& goal) {
  return (session_dir / goal.file.path).string();
}

core::Message state_update(core::StateDelta delta, base::Timestamp at) {
  return core::Message{core::Message::StateUpdate{std::move(delta), at}};
}

// The newest durable goal record of the session's log, applied in memory.
rt::Task<std::expected<void, GoalServiceError>> reconcile_pending_apply(std::shared_ptr<state::AppState> app) {
  using R = std::expected<void, GoalServiceError>;
  const std::filesystem::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto handle = rt::spawn_blocking([dir] { return history::load_history(dir); }, "goal-commit-reconcile");
  auto joined = co_await handle.join();
  if (!joined) co_return R(std::unexpect, GoalServiceError::history_append(joined.error().message));
  if (!*joined) co_return R(std::unexpect, GoalServiceError::history_append(joined->error().display()));
  const std::vector<core::Message>& messages = **joined;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* update = std::get_if<core::Message::StateUpdate>(&it->value);
    if (!update || !std::holds_alternative<core::StateDelta::GoalMetadataChanged>(update->delta.v)) continue;
    app->session.session_state.with(
        [&](core::DurableSessionState& s) { core::apply_delta_to_state(s, update->delta, update->emitted_at); });
    co_return R();
  }
  co_return R(std::unexpect, GoalServiceError::history_append(std::string(kCommittedGoalMissing)));
}

struct AppendOutcome {
  rt::MutexGuard<bool> guard;
  history::Result<void> appended;
};

// Runs as its own task: once started, the append and the companions finish under the commit
// lock even when the committing caller goes away.
rt::Task<AppendOutcome> append_goal_batch(std::shared_ptr<state::AppState> app, std::vector<core::Message> batch,
                                          std::vector<core::StateDelta> companions, base::Timestamp at,
                                          rt::MutexGuard<bool> guard) {
  history::HistoryTx tx = history::HistoryTx::for_state(app);
  history::Result<void> appended = co_await tx.append(std::move(batch));
  if (appended) {
    app->session.session_state.with([&](core::DurableSessionState& s) {
      for (const core::StateDelta& delta : companions) core::apply_delta_to_state(s, delta, at);
    });
    *guard = true;
  }
  co_return AppendOutcome{std::move(guard), std::move(appended)};
}

}  // namespace

std::string GoalServiceError::debug() const {
  switch (kind) {
    case Kind::DurableStateInconsistent: return "DurableStateInconsistent";
    case Kind::LockPoisoned: return fmt::format("LockPoisoned({})", text);
    case Kind::HistoryAppend: return fmt::format("HistoryAppend({})", text);
    case Kind::InvalidPayload: return fmt::format("InvalidPayload({})", text);
    case Kind::Dispatch: return "Dispatch";
  }
  return "Dispatch";
}

std::expected<void, GoalServiceError> validate_goal_driver_update_payload(
    const core::GoalTransition& transition, const std::optional<core::CurrentGoal>& goal,
    const std::optional<std::string>& proposed_summary) {
  auto refuse = [](std::string_view text) {
    return std::unexpected(GoalServiceError::invalid_payload(std::string(text)));
  };
  switch (classify(transition)) {
    case TransitionClass::goal:
      if (!goal) return refuse("goal transitions require an active goal payload");
      if (proposed_summary) return refuse("goal transitions must not include proposed_summary");
      return {};
    case TransitionClass::proposal:
      if (goal) return refuse("proposal transitions must not include an active goal payload");
      if (!proposed_summary) return refuse("proposal transitions require proposed_summary");
      return {};
    case TransitionClass::cleared:
      if (goal) return refuse("cleared transition must not include an active goal payload");
      if (proposed_summary) return refuse("cleared transition must not include proposed_summary");
      return {};
    case TransitionClass::unknown:
      if (proposed_summary) return refuse("unknown goal transitions must not include proposed_summary");
      return {};
  }
  return {};
}

core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, const core::GoalLifecycle& lifecycle,
                                             base::Timestamp now) {
  goal.lifecycle = lifecycle;
  goal.updated_at = now;
  if (lifecycle == core::GoalLifecycleKnown::active) {
    goal.activated_at = now;
    goal.completed_at.reset();
    goal.blocked_at.reset();
    goal.terminal_reason.reset();
  } else if (lifecycle == core::GoalLifecycleKnown::blocked) {
    goal.blocked_at = now;
  } else if (lifecycle == core::GoalLifecycleKnown::complete) {
    goal.completed_at = now;
  }
  return goal;
}

core::CurrentGoal apply_lifecycle_transition(core::CurrentGoal goal, const core::GoalLifecycle& lifecycle) {
  return apply_lifecycle_transition(std::move(goal), lifecycle,
                                    base::Timestamp::from_system(rt::current_clock().utc_now()));
}

std::optional<core::CurrentGoal> goal_for_pending_clear(const std::optional<core::CurrentGoal>& goal,
                                                        const core::GoalId& id) {
  if (!goal || goal->id.as_str() != id.as_str()) return std::nullopt;
  return goal;
}

std::optional<core::CurrentGoal> goal_for_pending_resume(const std::optional<core::CurrentGoal>& goal,
                                                         const core::GoalId& id) {
  if (!goal || goal->id.as_str() != id.as_str()) return std::nullopt;
  if (!is_lifecycle(*goal, core::GoalLifecycleKnown::paused) && !is_lifecycle(*goal, core::GoalLifecycleKnown::blocked))
    return std::nullopt;
  return goal;
}

std::optional<core::CurrentGoal> goal_for_pending_agent_resume(const std::optional<core::CurrentGoal>& goal,
                                                               const core::GoalId& id) {
  if (!goal || goal->id.as_str() != id.as_str() || !is_lifecycle(*goal, core::GoalLifecycleKnown::blocked))
    return std::nullopt;
  return goal;
}

std::string goal_fuel_exhaustion_latch_key(const core::GoalId& id) {
  return fmt::format("goal/{}/fuel_exhausted_notified", id.as_str());
}

std::string goal_empty_response_pause_latch_key(const core::GoalId& id) {
  return fmt::format("goal/{}/empty_response_paused", id.as_str());
}

rt::Task<CommitResult> persist_goal_change_with_paired_message(std::optional<core::CurrentGoal> goal,
                                                               std::optional<std::string> proposed_summary,
                                                               core::GoalTransition transition,
                                                               std::optional<core::Message> paired_message,
                                                               std::shared_ptr<state::AppState> app) {
  using R = CommitResult;
  rt::MutexGuard<bool> guard = co_await app->session.arbitration->goal_commit_lock.lock();
  if (!app->ensure_session_state_consistent()) co_return R(std::unexpect, GoalServiceError::durable_state_inconsistent());

  if (*guard) {
    OW_CO_TRY(std::ignore, co_await reconcile_pending_apply(app));
    *guard = false;
  }

  OW_CO_TRY(std::ignore, validate_goal_driver_update_payload(transition, goal, proposed_summary));

  if (goal && transition == GoalTransitionKnown::resumed) goal->continuation_count = 0;

  const std::optional<core::CurrentGoal> previous =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.goal; });
  if (previous && goal) {
    const base::Timestamp floor = plus_one_millisecond(previous->updated_at);
    if (goal->updated_at < floor) goal->updated_at = floor;
  }

  const std::filesystem::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  const std::optional<std::string> previous_file =
      previous ? std::optional<std::string>(absolute_goal_file(dir, *previous)) : std::nullopt;

  const base::Timestamp at = base::Timestamp::from_system(rt::current_clock().utc_now());
  const core::StateDelta goal_delta{core::StateDelta::GoalMetadataChanged{transition, goal}};
  std::vector<core::Message> batch;
  std::vector<core::StateDelta> companions;
  batch.push_back(state_update(goal_delta, at));
  if (paired_message) batch.push_back(std::move(*paired_message));
  const bool replaced = transition == GoalTransitionKnown::replaced;
  if (previous_file && (replaced || transition == GoalTransitionKnown::cleared || transition == GoalTransitionKnown::completed))
    companions.push_back(core::StateDelta{core::StateDelta::UnflagImportant{*previous_file}});
  if (goal && (replaced || transition == GoalTransitionKnown::created))
    companions.push_back(
        core::StateDelta{core::StateDelta::FlagImportant{absolute_goal_file(dir, *goal), core::FlagMode::included}});
  if (goal && (transition == GoalTransitionKnown::resumed ||
               (replaced && previous && previous->id.as_str() == goal->id.as_str())))
    companions.push_back(core::StateDelta{
        core::StateDelta::ScratchWrite{core::ScratchPad::session, goal_fuel_exhaustion_latch_key(goal->id), rl::Json(false)}});
  for (const core::StateDelta& delta : companions) batch.push_back(state_update(delta, at));

  auto task = rt::spawn(append_goal_batch(app, std::move(batch), std::move(companions), at, std::move(guard)),
                        "goal-commit-append");
  auto joined = co_await task.join();
  if (!joined) co_return R(std::unexpect, GoalServiceError::history_append(joined.error().message));
  AppendOutcome outcome = std::move(*joined);
  if (!outcome.appended) co_return R(std::unexpect, GoalServiceError::history_append(outcome.appended.error().display()));
  if (g_abandon_after_append.exchange(false)) co_return R(std::unexpect, GoalServiceError::history_append("abandoned"));

  if (!app->ensure_session_state_consistent()) co_return R(std::unexpect, GoalServiceError::durable_state_inconsistent());
  app->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, goal_delta, at); });
  *outcome.guard = false;

  core::SyncRecordKindV1::GoalChanged changed;
  if (goal) {
    changed.summary = goal->summary;
    changed.lifecycle = std::string(core::as_str(goal->lifecycle));
  }
  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  core::SyncRecordKindV1 record{std::move(changed)};
  (void)co_await app->publish_sync_record_best_effort(std::move(record));

  core::DaemonEvent event(core::DaemonEvent::GoalDriverUpdate{transition, goal, proposed_summary, std::nullopt});
  const dispatch::ScopedEventSender sender = app->event_sender();
  auto sent = co_await sender.send(std::move(event));
  if (!sent) co_return R(std::unexpect, GoalServiceError::dispatch());
  co_return R(std::move(goal));
}

rt::Task<CommitResult> apply_goal_driver_update(std::optional<core::CurrentGoal> goal,
                                                std::optional<std::string> proposed_summary,
                                                core::GoalTransition transition, std::shared_ptr<state::AppState> app) {
  std::optional<core::Message> no_paired_message;
  return persist_goal_change_with_paired_message(std::move(goal), std::move(proposed_summary), std::move(transition),
                                                 std::move(no_paired_message), std::move(app));
}

namespace testing {
void abandon_next_commit_after_append() { g_abandon_after_append.store(true); }
}  // namespace testing

}  // namespace ow::daemon::goal_service

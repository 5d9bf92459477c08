#include "daemon/compaction/orchestrator/admission.hpp"

#include <chrono>
#include <exception>

#include "base/log/log.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/compaction/subject.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/compaction_slots.hpp"
#include "rt/select.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kAdmissionTarget = "ostrawind_daemon::compaction::orchestrator::admission";

using R = core::FailureReason;
using Error = CompactionAdmissionError;
using HeldResult = std::expected<void, CompactionAdmissionError>;

std::string panic_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// A task that threw cannot leave the active record set or the slot held: the failure goes
// out as a failed compaction, suppression is armed and the claim released.
rt::Task<CompactionOutcome> report_panic(std::shared_ptr<const CompactionSubject> subject, core::CompactionId id,
                                         std::string panic) {
  OW_LOG_ERROR(kAdmissionTarget, "compaction task panicked; forcing active_compaction clear and arming suppression",
               {"compaction_id", id.to_string()}, {"panic", panic});
  R reason{R::InternalError{"compaction task panicked: " + panic}};
  core::DaemonEvent::CompactionFailed failed;
  failed.compaction_id = id;
  failed.reason = reason;
  core::DaemonEvent event(rl::Box<core::DaemonEvent::CompactionFailed>(std::move(failed)));
  co_await CompactionSubject::emit(subject, std::move(event));
  subject->arm_suppression(policy::suppression_duration_for(reason));
  subject->finish();
  co_return CompactionOutcome(std::unexpect, std::move(reason));
}

rt::Task<void> compaction_task(CompactionTaskInputs inputs, std::shared_ptr<const CompactionSubject> subject,
                               CancelWatch cancel, rt::watch::Receiver<bool> shutdown,
                               rt::oneshot::Sender<CompactionOutcome> outcome) {
  const core::CompactionId id = inputs.compaction_id;
  std::optional<CompactionOutcome> ended;
  std::exception_ptr escaped;
  try {
    ended = co_await run_compaction_task(std::move(inputs), subject, std::move(cancel), std::move(shutdown));
  } catch (...) {
    escaped = std::current_exception();
  }
  if (escaped) {
    rt::rethrow_if_cancellation(escaped);
    std::string panic = panic_text(escaped);
    ended = co_await report_panic(subject, id, std::move(panic));
  }
  (void)outcome.send(std::move(*ended));   // nobody may listen any more
}

std::string instant_debug(rt::Instant instant) {
  const auto since = instant.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return "Instant { tv_sec: " + std::to_string(secs.count()) + ", tv_nsec: " + std::to_string(nanos.count()) + " }";
}

// The turn holding the slot may be cancelled while its compaction runs: the cancel is passed to
// the compaction (whose stream nothing else watches), and the compaction's end is awaited.
rt::Task<rt::JoinResult<void>> join_following_turn_cancel(std::shared_ptr<state::AppState> app, SpawnedCompaction* spawned) {
  if (!app->session.turn_cancel) co_return co_await spawned->task.join();
  CancelWatch turn_cancel(app->session.turn_cancel->subscribe());
  auto on_join = spawned->task.on_join();
  auto on_cancel = turn_cancel.on_changed();
  auto won = co_await rt::select_biased(on_join, on_cancel);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  (void)cancel_compaction(*app, spawned->compaction_id);
  co_return co_await spawned->task.join();
}

bool compaction_active(const state::AppState& app) {
  return app.session.compaction->active_compaction.with(
      [](const std::optional<state::ActiveCompaction>& active) { return active.has_value(); });
}

}  // namespace

std::string CompactionAdmissionError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TerminalFailure>) {
          return "TerminalFailure { reason: " + policy::failure_reason_debug(e.reason) + " }";
        } else if constexpr (std::is_same_v<T, TurnSlotBusy>) {
          return "TurnSlotBusy";
        } else if constexpr (std::is_same_v<T, SuppressedUntil>) {
          return "SuppressedUntil(" + instant_debug(e.deadline) + ")";
        } else {
          return "AlreadyActive";
        }
      },
      v);
}

SpawnedCompaction execute_compaction(std::shared_ptr<state::AppState> app, core::CompactionReason reason,
                                     std::optional<std::string> guidance, std::optional<std::string> continuation_note,
                                     CompactionTrigger trigger, TurnSlotRelease release) {
  const core::CompactionId id = core::CompactionId::new_v7();
  auto [cancel_sender, cancel_receiver] = rt::watch::channel<std::uint64_t>(0);
  auto [outcome_sender, outcome_receiver] = rt::oneshot::channel<CompactionOutcome>();
  state::ActiveCompaction active{rt::current_clock().now(),
                                 std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(cancel_sender)), id, reason};
  app->session.compaction->active_compaction.set(std::move(active));

  std::shared_ptr<const CompactionSubject> subject = CompactionSubject::main_session(app, std::move(release));
  rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  CompactionTaskInputs inputs{id, reason, trigger, std::move(guidance), std::move(continuation_note)};
  rt::JoinHandle<void> task =
      rt::spawn(compaction_task(std::move(inputs), std::move(subject), CancelWatch(std::move(cancel_receiver)),
                                std::move(shutdown), std::move(outcome_sender)),
                "compaction");
  return SpawnedCompaction{std::move(task), id, std::move(outcome_receiver)};
}

rt::Task<HeldResult> run_compaction_with_held_slot_and_trigger(std::shared_ptr<state::AppState> app,
                                                               std::optional<std::string> continuation_note,
                                                               CompactionTrigger trigger, core::CompactionReason reason) {
  const bool ignores_suppression =
      reason == core::CompactionReason::capacity_rejection || reason == core::CompactionReason::model_switch;
  if (!ignores_suppression) {
    if (std::optional<rt::Instant> deadline = suppressed_until(*app))
      co_return HeldResult(std::unexpect, Error{Error::SuppressedUntil{*deadline}});
  }
  if (compaction_active(*app)) co_return HeldResult(std::unexpect, Error{Error::AlreadyActive{}});

  const std::optional<std::string> no_guidance;
  const TurnSlotRelease keep_slot;
  SpawnedCompaction spawned = execute_compaction(app, reason, no_guidance, std::move(continuation_note), trigger, keep_slot);
  rt::JoinResult<void> joined = co_await join_following_turn_cancel(app, &spawned);
  if (!joined) {
    // Only an abort gets here: a task that threw reported itself.
    cleanup_compaction(app, keep_slot);
    co_return HeldResult(std::unexpect, Error{Error::TerminalFailure{R{R::InternalError{std::string(kCancelledByShutdown)}}}});
  }
  auto outcome = spawned.outcome.try_recv();
  if (!outcome)
    co_return HeldResult(std::unexpect,
                         Error{Error::TerminalFailure{R{R::InternalError{"compaction outcome channel closed"}}}});
  if (!*outcome) co_return HeldResult(std::unexpect, Error{Error::TerminalFailure{std::move(outcome->error())}});
  co_return HeldResult{};
}

rt::Task<HeldResult> run_compaction_with_held_slot(std::shared_ptr<state::AppState> app,
                                                   std::optional<std::string> continuation_note,
                                                   core::CompactionReason reason) {
  const CompactionTrigger none;
  co_return co_await run_compaction_with_held_slot_and_trigger(std::move(app), std::move(continuation_note), none, reason);
}

std::expected<core::CompactionId, CompactionAdmissionError> run_compaction_acquiring_slot(
    const std::shared_ptr<state::AppState>& app, core::CompactionReason reason, std::optional<std::string> guidance,
    TurnSlotRelease release) {
  using Result = std::expected<core::CompactionId, CompactionAdmissionError>;
  // The slot stays locked until it is marked busy, so the compaction cannot give it back first.
  std::optional<Result> admitted = app->session.turn_slot.try_with([&](bool& busy) -> Result {
    if (busy) return Result(std::unexpect, Error{Error::TurnSlotBusy{}});
    if (compaction_active(*app)) return Result(std::unexpect, Error{Error::AlreadyActive{}});
    SpawnedCompaction spawned =
        execute_compaction(app, reason, std::move(guidance), std::nullopt, CompactionTrigger{}, std::move(release));
    app->lifecycle.turn_task.set(std::move(spawned.task));
    busy = true;
    return spawned.compaction_id;
  });
  if (!admitted) return Result(std::unexpect, Error{Error::TurnSlotBusy{}});
  return std::move(*admitted);
}

bool cancel_compaction(const state::AppState& app, const core::CompactionId& id) {
  return app.session.compaction->active_compaction.with([&](const std::optional<state::ActiveCompaction>& active) {
    if (!active || active->compaction_id != id) return false;
    active->cancel->send_modify([](std::uint64_t& n) { ++n; });
    return true;
  });
}

}  // namespace ow::daemon::compaction

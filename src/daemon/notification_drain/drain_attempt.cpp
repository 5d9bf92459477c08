// The attempt task: checks, asks the notification hooks, builds the turn and claims the slot
// under the arbitration lock, so that it never overtakes a release in progress. Every way out
// ends the attempt, so `running` never outlives it.
#include <exception>

#include "base/log/log.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/routes/prompt_hooks.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::notification_drain {
namespace {


using agent_loop::hook_verdicts::debug_form;

enum class AttemptEnd { declined, busy, started };
enum class Claim { taken, busy, shutdown };

// With the arbitration lock held from the claim until the attempt has ended (and, when it
// claimed the slot, the turn's handle is stored). A release takes that lock too, so it comes
// after the attempt's end and sees what the attempt left: the request of a busy slot, or the
// turn it has to forget.
//
// The slot's own lock is taken waiting, not tried: nothing holds it while it waits for the
// arbitration lock, and a read of the slot that happened to hold it for a moment would
// otherwise count as a busy slot whose release never comes, leaving the request pending while
// the session sits idle.
AttemptEnd claim_and_start(const std::shared_ptr<state::AppState>& app, NotificationDrainCandidate candidate,
                           std::shared_ptr<turn_runner::TurnRunner> runner, routes::TurnBody body) {
  std::optional<rt::JoinHandle<void>> previous;
  {
    std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
    const Claim claim = app->session.turn_slot.with([&](bool& busy) {
      if (busy) return Claim::busy;
      if (session_switch::shutdown_fired(*app)) return Claim::shutdown;
      busy = true;
      return Claim::taken;
    });
    if (claim == Claim::busy) {
      finish_attempt(*app, true);   // the holder's release starts the next attempt
      return AttemptEnd::busy;
    }
    if (claim == Claim::shutdown) return AttemptEnd::declined;
    std::optional<rt::JoinHandle<void>> task;
    try {
      task = rt::spawn(notification_drain_turn_task(app, std::move(candidate), std::move(runner), std::move(body)),
                       "notification-drain-turn");
    } catch (const std::exception& e) {
      OW_LOG_WARN(kNotificationDrainTarget, "auto-drain: unable to construct notification drain turn", {"err", std::string(e.what())});
      app->session.turn_slot.set(false);
      return AttemptEnd::declined;
    }
    previous = app->lifecycle.turn_task.with(
        [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
    // The candidate is not drained yet, so this normally leaves a request for the turn's
    // release: one more attempt then finds what came meanwhile, or declines.
    finish_attempt(*app, queue_is_non_empty(*app));
  }
  previous.reset();
  return AttemptEnd::started;
}

rt::Task<AttemptEnd> attempt(std::shared_ptr<state::AppState> app, routes::TurnBody body) {
  if (session_switch::shutdown_fired(*app)) co_return AttemptEnd::declined;
  if (!*app->session.notification_autodrain.load()) co_return AttemptEnd::declined;
  const core::PromptId prompt_id = core::PromptId::new_v7();
  std::optional<NotificationDrainCandidate> candidate = snapshot_candidate(*app);
  if (!candidate) co_return AttemptEnd::declined;

  std::vector<core::NotificationId> ids;
  for (const core::Notification& n : candidate->notifications) ids.push_back(n.id);
  const bool suppressed = co_await notification_hook_suppressed(app, prompt_id, std::move(ids));
  if (suppressed) co_return AttemptEnd::declined;

  turn_runner::TurnInvocation invocation{std::nullopt, 0, prompt_id};
  auto runner = agent_loop::build_main_session_turn(app, std::move(invocation), std::nullopt);
  if (!runner) {
    OW_LOG_WARN(kNotificationDrainTarget, "auto-drain: unable to construct notification drain turn", {"err", runner.error().display()});
    co_return AttemptEnd::declined;
  }
  co_return claim_and_start(app, std::move(*candidate), std::move(*runner), std::move(body));
}

}  // namespace

rt::Task<bool> notification_hook_suppressed(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                                            std::vector<core::NotificationId> ids) {
  std::vector<hooks::TypedHookRun> results = co_await routes::dispatch_notification_hooks(app, prompt_id, std::move(ids));
  for (const routes::HookRun& run : routes::hook_runs(results)) {
    if (run.output.outcome == core::HookOutcome::error)
      OW_LOG_WARN(kNotificationDrainTarget, "notification hook returned Error; treating as Allowed (fail-open)", {"hook", run.name},
                  {"message", run.output.error_message.value_or("")});
  }
  const agent_loop::hook_verdicts::BlockingVerdict verdict = routes::notification_verdict(results);
  switch (verdict.outcome) {
    case core::HookOutcome::suppressed: co_return true;
    case core::HookOutcome::blocked:
      OW_LOG_WARN(kNotificationDrainTarget, "notification hook returned Block; only Suppress prevents notification drain",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::error:
      OW_LOG_WARN(kNotificationDrainTarget, "notification hook aggregation returned Error; treating as Allowed (fail-open)",
                  {"output", debug_form(verdict.output)});
      break;
    case core::HookOutcome::allowed: break;
  }
  co_return false;
}

rt::Task<void> maybe_start_pending_notification_drain(std::shared_ptr<state::AppState> app, routes::TurnBody body) {
  AttemptEnd end = AttemptEnd::declined;
  try {
    end = co_await attempt(app, std::move(body));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    rt::rethrow_if_cancellation(error);
    // A hook or the runner's construction threw: nothing was claimed.
    OW_LOG_WARN(kNotificationDrainTarget, "auto-drain: unable to construct notification drain turn", {"err", session_switch::panic_message(error)});
  }
  // A busy or claimed slot ended the attempt under the arbitration lock.
  if (end == AttemptEnd::declined) finish_declined_attempt(app);
}

}  // namespace ow::daemon::notification_drain

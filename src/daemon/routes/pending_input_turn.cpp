#include "daemon/routes/pending_input_turn.hpp"

#include <exception>

#include "base/log/log.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kPendingInputTurnTarget = "ostrawind_daemon::notification_drain";

// Nothing when the queue was emptied meanwhile (or its references failed and discarded it).
rt::Task<std::optional<agent_loop::TurnResult>> run_pending_turn_input_turn(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                             TurnBody body) {
  auto drained = co_await agent_loop::safe_points::drain_pending_turn_input_at_safe_point(runner);
  if (!drained) {
    OW_LOG_WARN(kPendingInputTurnTarget, "pending turn input drain error", {"err", drained.error().display()});
    co_return std::nullopt;
  }
  if (!*drained) {
    OW_LOG_DEBUG(kPendingInputTurnTarget, "pending turn input drain returned None; queue already empty or ref resolution failed with discard");
    co_return std::nullopt;
  }
  // The drained input opened its own prompt; the runner's minted id never started a turn.
  runner->identity.prompt_id = **drained;
  co_return co_await body(runner);
}

}  // namespace

rt::Task<void> pending_turn_input_turn_task(std::shared_ptr<state::AppState> app,
                                            std::shared_ptr<turn_runner::TurnRunner> runner, core::PromptId prompt_id,
                                            dispatch::EventSender sender, TurnBody body) {
  std::optional<agent_loop::TurnResult> result;
  std::optional<std::string> panic;
  try {
    result = co_await run_pending_turn_input_turn(runner, std::move(body));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    rt::rethrow_if_cancellation(error);
    panic = session_switch::panic_message(error);
  }

  if (panic) {
    const std::string reason = "pending turn input turn panicked: " + *panic;
    OW_LOG_ERROR(kPendingInputTurnTarget, reason);
    core::ProviderError error{core::ProviderError::Transport{reason, core::TransportKind::other, std::nullopt}};
    core::DaemonEvent event(core::DaemonEvent::ModelError{prompt_id, std::move(error), std::nullopt});
    (void)co_await sender.send(std::move(event));
    // Past the drain the turn ran under the drained input's prompt, which the authority shows
    // as running until its end is committed.
    const core::PromptId running = runner->identity.prompt_id;
    if (running != prompt_id) co_await commit_turn_end_after_panic(app, running, reason);
  } else if (result && !*result && std::holds_alternative<agent_loop::TurnError::Dispatch>(result->error().value)) {
    OW_LOG_ERROR(kPendingInputTurnTarget, "pending turn input turn: dispatch channel closed");
  }

  runner.reset();
  session_switch::release_turn_slot_and_arbitrate(app);
}

bool start_pending_turn_input_turn(const std::shared_ptr<state::AppState>& app) {
  if (app->reload_is_queued() || session_switch::shutdown_fired(*app)) return false;
  const bool queued = app->session.pending_turn_input.with(
      [](const pending_turn_input::PendingTurnInputQueue& queue) { return !queue.items().empty(); });
  if (!queued) return false;

  const core::PromptId prompt_id = core::PromptId::new_v7();
  turn_runner::TurnInvocation invocation{std::nullopt, 0, prompt_id};
  auto runner = agent_loop::build_main_session_turn(app, std::move(invocation), std::nullopt);
  if (!runner) {
    OW_LOG_WARN(kPendingInputTurnTarget, "pending turn input: unable to construct turn runner", {"err", runner.error().display()});
    return false;
  }

  const std::optional<bool> taken = app->session.turn_slot.try_with([](bool& busy) {
    if (busy) return false;
    busy = true;
    return true;
  });
  if (!taken || !*taken) return false;
  if (session_switch::shutdown_fired(*app)) {
    app->session.turn_slot.set(false);
    return false;
  }

  // The task's own release takes the arbitration lock, which the caller holds until the handle
  // below is stored.
  TurnBody body = [](std::shared_ptr<turn_runner::TurnRunner> r) { return agent_loop::run_main_session_turn(std::move(r)); };
  std::optional<rt::JoinHandle<void>> task;
  try {
    task = rt::spawn(pending_turn_input_turn_task(app, std::move(*runner), prompt_id, app->events.event_sender, std::move(body)),
                     "pending-turn-input-turn");
  } catch (const std::exception& e) {
    // A release off the runtime: the input stays queued for the next release or safe point.
    OW_LOG_WARN(kPendingInputTurnTarget, "pending turn input: unable to construct turn runner", {"err", std::string(e.what())});
    app->session.turn_slot.set(false);
    return false;
  }
  std::optional<rt::JoinHandle<void>> previous = app->lifecycle.turn_task.with(
      [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
  previous.reset();
  return true;
}

}  // namespace ow::daemon::routes

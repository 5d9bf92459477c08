#include "daemon/routes/turn_task.hpp"

#include <exception>

#include "base/log/log.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/source_control/refresh/refresh.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTurnTaskTarget = "ostrawind_daemon::routes::prompt";

}  // namespace

// The turn entry commits both end projections on every path it finishes; a turn that threw
// skipped them. The authority ignores an outcome for a turn it no longer runs and a release
// while nothing finalizes, so repeating them after a late throw changes nothing.
rt::Task<void> commit_turn_end_after_panic(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                                           std::string reason) {
  std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
  if (!authority) co_return;
  auto outcome = co_await authority->publish_turn_outcome(prompt_id, true, reason);
  if (!outcome)
    OW_LOG_ERROR(kTurnTaskTarget, "failed to commit terminal turn projection during cleanup", {"error", outcome.error().display()},
                 {"prompt_id", prompt_id.to_string()});
  auto released = co_await authority->publish_slot_released();
  if (!released)
    OW_LOG_ERROR(kTurnTaskTarget, "failed to commit turn slot release projection during cleanup",
                 {"error", released.error().display()}, {"prompt_id", prompt_id.to_string()});
}

rt::Task<void> run_turn_task(std::shared_ptr<state::AppState> app, std::shared_ptr<turn_runner::TurnRunner> runner,
                             TurnBody body, TurnStartGate gate) {
  auto opened = co_await gate.recv();
  if (!opened) co_return;

  std::optional<agent_loop::TurnResult> result;
  std::optional<std::string> panic;
  try {
    result = co_await body(runner);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    rt::rethrow_if_cancellation(error);
    panic = session_switch::panic_message(error);
  }

  // The prompt the turn ended on: input queued during a cancelled turn continues it as another.
  const core::PromptId prompt_id = runner->identity.prompt_id;
  if (panic) {
    const std::string reason = "turn task panicked: " + *panic;
    OW_LOG_ERROR(kTurnTaskTarget, reason, {"panic_prompt_id", prompt_id.to_string()});
    core::ProviderError error{core::ProviderError::Transport{reason, core::TransportKind::other, std::nullopt}};
    core::DaemonEvent event(core::DaemonEvent::ModelError{prompt_id, std::move(error), std::nullopt});
    const dispatch::ScopedEventSender sender = app->event_sender();
    (void)co_await sender.send(std::move(event));
    co_await commit_turn_end_after_panic(app, prompt_id, reason);
  } else if (result && !*result && std::holds_alternative<agent_loop::TurnError::Dispatch>(result->error().value)) {
    OW_LOG_ERROR(kTurnTaskTarget, "turn task: dispatch channel closed mid-run", {"prompt_id", prompt_id.to_string()});
  }

  runner.reset();
  session_switch::release_turn_slot_and_arbitrate(app);
  rt::spawn(source_control::refresh_source_control(app), "source-control-refresh");
}

}  // namespace ow::daemon::routes

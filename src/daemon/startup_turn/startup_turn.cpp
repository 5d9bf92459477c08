#include "daemon/startup_turn/startup_turn.hpp"

#include <exception>
#include <utility>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::startup_turn {
namespace {

constexpr std::string_view kStartupTurnTarget = "ostrawind_daemon";
using agent_loop::TurnError;
using agent_loop::TurnResult;

// A main-session turn reports a provider failure only as its model_error event and ends as a
// success; the start-up turn reads that event back after everything queued was broadcast.
rt::Task<std::optional<core::ProviderError>> turn_model_error(state::AppState& app, dispatch::EnvelopeReceiver* events,
                                                              const core::PromptId& prompt_id) {
  (void)co_await dispatch::request_drain(app.events.drain_requests);
  std::optional<core::ProviderError> found;
  for (;;) {
    auto next = events->try_recv();
    if (!next) {
      if (next.error().kind == rt::broadcast::TryRecvError::Kind::lagged) continue;
      break;
    }
    const auto* error = (*next)->envelope.event.get_if<core::DaemonEvent::ModelError>();
    if (error && error->prompt_id == prompt_id && !error->subagent_handle) found = error->error;
  }
  co_return found;
}

}  // namespace

void clear_turn_slots(const std::shared_ptr<state::AppState>& app) { session_switch::release_slot_on_cloned_state(app); }

rt::Task<void> startup_turn_task(std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<state::AppState> app,
                                 rt::oneshot::Sender<TurnResult> reply, routes::TurnBody body) {
  std::optional<TurnResult> result;
  try {
    result = co_await body(runner);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    rt::rethrow_if_cancellation(error);
    OW_LOG_ERROR(kStartupTurnTarget, "startup prompt turn panicked", {"error", session_switch::panic_message(error)});
  }
  runner.reset();
  session_switch::release_turn_slot_and_arbitrate(app);
  // Unsent, the waiting start-up sees the channel closed.
  if (result) (void)reply.send(std::move(*result));
}

std::optional<std::string> startup_turn_failure(const TurnResult& result, bool shutdown_fired) {
  if (shutdown_fired) return "startup prompt interrupted by daemon shutdown";
  if (result) return std::nullopt;
  return std::visit(
      [](const auto& e) -> std::string {
        using K = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<K, TurnError::Provider>) return "startup prompt provider error: " + e.error.display();
        else if constexpr (std::is_same_v<K, TurnError::Dispatch>) return "startup prompt dispatch channel closed";
        else if constexpr (std::is_same_v<K, TurnError::Shutdown>) return "startup prompt interrupted by daemon shutdown";
        else return "startup prompt harness exhausted: " + e.reason.display();
      },
      result.error().value);
}

rt::Task<std::expected<void, std::string>> run_startup_prompt(std::shared_ptr<state::AppState> app, std::string prompt,
                                                              routes::TurnBody body) {
  using Failed = std::unexpected<std::string>;
  if (auto consistent = app->ensure_session_state_consistent(); !consistent) co_return Failed(consistent.error().display());

  const std::optional<std::optional<std::string>> taken =
      app->session.turn_slot.try_with([](bool& busy) -> std::optional<std::string> {
        if (busy) return std::string("startup prompt found an active turn");
        busy = true;
        return std::nullopt;
      });
  if (!taken) co_return Failed(std::string("startup prompt could not acquire turn slot"));
  if (*taken) co_return Failed(std::move(**taken));

  // From here the slot is ours until the task takes it over.
  const core::PromptId prompt_id = core::PromptId::new_v7();
  auto built = agent_loop::build_main_session_turn(app, turn_runner::TurnInvocation{std::nullopt, 0, prompt_id},
                                                   std::nullopt);
  if (!built) {
    clear_turn_slots(app);
    co_return Failed(built.error().display());
  }

  history_callers::PromptPersistence persistence{
      {}, {}, core::Message{core::Message::User{std::move(prompt), prompt_id, core::MessageUserKind::human, base::now_utc()}}};
  auto persisted = co_await history_callers::persist_prompt_messages(history::HistoryTx::for_state(app), nullptr,
                                                                     std::move(persistence));
  if (!persisted) {
    clear_turn_slots(app);
    co_return Failed("failed to persist startup prompt: " + persisted.error());
  }
  app->session.prompt_usage_evidence.store(true);
  app->mark_session_used();

  dispatch::EnvelopeReceiver events = app->events.event_broadcast.subscribe();
  auto [reply, outcome] = rt::oneshot::channel<TurnResult>();
  std::optional<rt::JoinHandle<void>> task =
      rt::spawn(startup_turn_task(std::move(*built), app, std::move(reply), std::move(body)), "startup-turn");
  std::optional<rt::JoinHandle<void>> previous = app->lifecycle.turn_task.with(
      [&](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::move(task)); });
  previous.reset();

  auto received = co_await outcome.recv();
  // The task gave the slot back before it replied; a failure found now releases nothing more.
  if (!received) co_return Failed(std::string("startup prompt task result channel closed: channel closed"));
  if (auto failed = startup_turn_failure(*received, session_switch::shutdown_fired(*app))) co_return Failed(std::move(*failed));
  if (auto error = co_await turn_model_error(*app, &events, prompt_id))
    co_return Failed("startup prompt provider error: " + error->display());
  co_return std::expected<void, std::string>{};
}

}  // namespace ow::daemon::startup_turn

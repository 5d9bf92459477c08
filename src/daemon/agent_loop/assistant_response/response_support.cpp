#include "daemon/agent_loop/assistant_response/response_support.hpp"

#include "base/timestamp.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"

namespace ow::daemon::agent_loop::response_support {

core::ProviderError transport_other(std::string message) {
  return core::ProviderError{core::ProviderError::Transport{std::move(message), core::TransportKind::other, std::nullopt}};
}

core::ProviderError other_error(std::string code, std::string message) {
  return core::ProviderError{core::ProviderError::Other{std::move(code), std::move(message)}};
}

rt::Task<void> emit_model_error(std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error) {
  core::DaemonEvent event(
      core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error), runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
}

rt::Task<PhaseResult> end_with_model_error(std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error) {
  core::ProviderError copy = error;
  co_await emit_model_error(runner, std::move(copy));
  TurnResult failed(std::unexpect, TurnError::provider(std::move(error)));
  co_return finish(model_error_result(*runner, std::move(failed)));
}


}  // namespace ow::daemon::agent_loop::response_support

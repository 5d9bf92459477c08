#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTerminalAttemptTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_types";

std::string_view recovery_name(TerminalRecovery recovery) {
  switch (recovery) {
    case TerminalRecovery::RetryAvailable: return "RetryAvailable";
    case TerminalRecovery::RetriesExhausted: return "RetriesExhausted";
    case TerminalRecovery::RateLimitedFailover: return "RateLimitedFailover";
    case TerminalRecovery::NotEligible: return "NotEligible";
  }
  return "NotEligible";
}

std::string_view origin_name(core::RouteFailureOrigin origin) {
  using O = core::RouteFailureOrigin;
  switch (origin) {
    case O::Provider: return "Provider";
    case O::Daemon: return "Daemon";
    case O::Compaction: return "Compaction";
    case O::History: return "History";
    case O::Permission: return "Permission";
    case O::Task: return "Task";
    case O::Cancellation: return "Cancellation";
    case O::Shutdown: return "Shutdown";
    case O::NoProgress: return "NoProgress";
  }
  return "Provider";
}

}  // namespace

TerminalAttempt terminal_attempt_with_partial_result(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                                     core::RouteFailureOrigin origin, TerminalRecovery recovery,
                                                     TurnResult fallback,
                                                     std::optional<std::vector<core::ContentBlock>> partial) {
  std::optional<std::string> selector;
  std::uint32_t position = 0;
  if (const model_routing::RouteSlot slot = runner.model_route_state()) {
    slot->with([&](const std::optional<model_routing::RouteStateV1>& state) {
      if (!state) return;
      position = state->snapshot_ref().route.current_position;
      selector = state->snapshot_ref().current();
    });
  }
  TerminalAttempt out{std::move(error), std::move(fallback), {}, {}, 0, recovery, origin, std::move(partial)};
  out.selector = selector ? std::move(*selector) : runner.model.model.name;
  out.position = selector ? position : 0;
  out.failure_reason = model_routing::terminal_failure_reason(out.error);
  return out;
}

TerminalAttempt terminal_attempt_with_result(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                             core::RouteFailureOrigin origin, TerminalRecovery recovery,
                                             TurnResult fallback) {
  return terminal_attempt_with_partial_result(runner, std::move(error), origin, recovery, std::move(fallback),
                                              std::nullopt);
}

TerminalAttempt terminal_attempt(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                 core::RouteFailureOrigin origin, TerminalRecovery recovery) {
  TurnResult fallback(std::unexpect, TurnError::provider(error));
  return terminal_attempt_with_result(runner, std::move(error), origin, recovery, std::move(fallback));
}

rt::Task<std::expected<TerminalDisposition, TurnError>> terminal_attempt_result(
    std::shared_ptr<turn_runner::TurnRunner> runner, TerminalAttempt attempt) {
  using Result = std::expected<TerminalDisposition, TurnError>;
  const std::string prompt = runner->identity.prompt_id.to_string();
  OW_LOG_INFO(kTerminalAttemptTarget, "provider terminal attempt classified", {"event", "provider.terminal_attempt"},
              {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt},
              {"subagent_handle", runner->identity.subagent_handle.value_or("")},
              {"origin", origin_name(attempt.origin)}, {"position", attempt.position}, {"selector", attempt.selector},
              {"recovery", recovery_name(attempt.recovery)});
  if (attempt.origin == core::RouteFailureOrigin::Provider && attempt.partial) {
    auto persisted =
        co_await turn_runner_impl::persist_partial_assistant_with_cancelled_results(runner, std::move(*attempt.partial));
    if (!persisted) {
      OW_LOG_ERROR(kTerminalAttemptTarget, "failed to persist partial assistant before model-group candidate switch",
                   {"err", persisted.error().display()}, {"session_id", runner->identity.session_id.as_str()},
                   {"prompt_id", prompt});
      co_return Result(std::unexpect, TurnError::event_dispatch_failed());
    }
  }
  // No candidate switch in this build: the route stays on its candidate.
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, attempt.error,
                                                        runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  TurnResult ended = model_error_result(*runner, std::move(attempt.fallback));
  if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
  co_return TerminalDisposition{TerminalDisposition::Fallback{*ended}};
}

}  // namespace ow::daemon::agent_loop

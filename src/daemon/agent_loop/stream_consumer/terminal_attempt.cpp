#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "base/timestamp.hpp"
#include "daemon/agent_loop/stream_consumer/route_activation.hpp"
#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/model_routing/route_state.hpp"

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

std::optional<std::string> current_route_selector(const turn_runner::TurnRunner& runner) {
  const model_routing::RouteSlot slot = runner.model_route_state();
  if (!slot) return std::nullopt;
  return slot->with([](const std::optional<model_routing::RouteStateV1>& state) -> std::optional<std::string> {
    if (!state || state->snapshot_ref().route.current_position >= state->snapshot_ref().route.candidates.size())
      return std::nullopt;
    return state->snapshot_ref().current();
  });
}

bool has_rate_limit_failover_target(const turn_runner::TurnRunner& runner) {
  const model_routing::RouteSlot slot = runner.model_route_state();
  if (!slot) return false;
  return slot->with([](const std::optional<model_routing::RouteStateV1>& state) {
    return state && state->rate_limit_failover_target().has_value();
  });
}

rt::Task<std::expected<RouteCommit, TurnError>> commit_route_advance(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                    model_routing::RouteStateV1 previous,
                                                                    model_routing::RouteSlot slot,
                                                                    model_routing::RouteStateV1 advanced,
                                                                    core::ProviderError error) {
  std::vector<core::Message> record;
  record.push_back(core::Message{core::Message::ModelRoutingV1{advanced.snapshot(), base::now_utc()}});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(record));
  if (persisted) {
    OW_CO_TRY(auto activated, co_await activate_route_candidate(runner, std::move(advanced)));
    if (const std::optional<std::string> handle = runner->identity.subagent_handle) {
      const core::SelectionRoutingSnapshotV1 before = previous.snapshot();
      SubagentFailoverFields fields = subagent_failover_fields(activated.snapshot_ref(), &before);
      if (!fields.group.empty()) {
        if (runner->tools.job_registry) {
          runner->tools.job_registry->set_subagent_model_group(*handle, fields.group);
          runner->tools.job_registry->update_subagent_model(*handle, fields.to_selector);
        }
        core::DaemonEvent event(core::DaemonEvent::SubagentModelFailover{
            *handle, std::move(fields.group), std::move(fields.from_selector), std::move(fields.to_selector)});
        (void)co_await turn_runner_impl::send_event(runner, std::move(event));
      }
    }
    co_return RouteCommit::Committed;
  }
  const bool skipped = slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    auto rollback = model_routing::rollback_route_slot(current, advanced, previous);
    current = std::move(rollback.value);
    return rollback.skipped;
  });
  if (skipped)
    OW_LOG_WARN(kTerminalAttemptTarget, "skipped route-advance rollback: the shared slot holds a concurrent writer's advance");
  OW_LOG_ERROR(kTerminalAttemptTarget, "failed to persist model route transition", {"err", persisted.error().display()});
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error),
                                                        runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return RouteCommit::NotPersisted;
}

rt::Task<std::expected<SweepCommit, TurnError>> commit_rate_limit_sweep_completion(
    std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error) {
  using Result = std::expected<SweepCommit, TurnError>;
  const model_routing::RouteSlot slot = runner->model_route_state();
  if (!slot) co_return SweepCommit::NoSweep;
  std::optional<model_routing::RouteStateV1> previous;
  std::optional<core::SelectionRoutingSnapshotV1> snapshot;
  slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    if (!current) return;
    model_routing::RouteStateV1 before = *current;
    if (!current->complete_rate_limit_sweep()) return;
    previous = std::move(before);
    snapshot = current->snapshot();
  });
  if (!snapshot) co_return SweepCommit::NoSweep;
  auto advanced = model_routing::RouteStateV1::make(std::move(*snapshot));
  if (!advanced) co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  OW_CO_TRY(auto committed, co_await commit_route_advance(runner, std::move(*previous), slot, std::move(*advanced), std::move(error)));
  co_return committed == RouteCommit::Committed ? SweepCommit::Committed : SweepCommit::NotPersisted;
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

  const model_routing::RouteSlot slot = runner->model_route_state();
  const bool eligible = attempt.origin == core::RouteFailureOrigin::Provider &&
                        (attempt.recovery == TerminalRecovery::RetriesExhausted ||
                         attempt.recovery == TerminalRecovery::RateLimitedFailover) &&
                        slot && slot->with([](const std::optional<model_routing::RouteStateV1>& s) { return s.has_value(); });
  if (eligible) {
    const bool rate_limited = attempt.recovery == TerminalRecovery::RateLimitedFailover;
    model_routing::TerminalAttemptProvenance provenance{attempt.selector, attempt.failure_reason, attempt.position,
                                                        attempt.recovery, attempt.origin};
    std::optional<model_routing::RouteStateV1> previous;
    std::optional<core::SelectionRoutingSnapshotV1> snapshot;
    auto recorded = slot->with([&](std::optional<model_routing::RouteStateV1>& current)
                                   -> std::expected<model_routing::RouteAdvanceOutcome, model_routing::RouteStateError> {
      if (!current) return model_routing::RouteAdvanceOutcome{};
      previous = *current;
      auto outcome = rate_limited ? current->record_rate_limit_failure(std::move(provenance))
                                  : current->record_terminal_failure(std::move(provenance));
      if (outcome && outcome->kind == model_routing::RouteAdvanceOutcome::Kind::advanced) snapshot = current->snapshot();
      return outcome;
    });
    if (!recorded) {
      OW_LOG_ERROR(kTerminalAttemptTarget, "model route rejected terminal attempt provenance",
                   {"err", recorded.error().display()});
      co_return Result(std::unexpect, TurnError::event_dispatch_failed());
    }
    if (recorded->kind == model_routing::RouteAdvanceOutcome::Kind::advanced && snapshot) {
      auto advanced = model_routing::RouteStateV1::make(std::move(*snapshot));
      if (!advanced) co_return Result(std::unexpect, TurnError::event_dispatch_failed());
      OW_CO_TRY(auto committed, co_await commit_route_advance(runner, std::move(*previous), slot, std::move(*advanced), attempt.error));
      if (committed == RouteCommit::Committed) {
        OW_LOG_INFO(kTerminalAttemptTarget, "retrying provider attempt on next model-group candidate",
                    {"event", "provider.model_route_advanced"},
                    {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt},
                    {"position", recorded->position}, {"model", runner->model.model.name},
                    {"selector", current_route_selector(*runner).value_or("")}, {"rate_limited", rate_limited});
        co_return TerminalDisposition{TerminalDisposition::Switched{rate_limited}};
      }
      // Not persisted: the attempt's error has been published.
      TurnResult ended = model_error_result(*runner, std::move(attempt.fallback));
      if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
      co_return TerminalDisposition{TerminalDisposition::Fallback{*ended}};
    }
    if (recorded->kind == model_routing::RouteAdvanceOutcome::Kind::exhausted) {
      std::string message = "model group candidates exhausted: ";
      bool first = true;
      for (const model_routing::TerminalAttemptProvenance& failure : recorded->failures) {
        if (!first) message += "; ";
        first = false;
        message += failure.selector + ": " + failure.reason;
      }
      core::ProviderError exhausted{core::ProviderError::Other{"model_group_exhausted", std::move(message)}};
      core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, exhausted,
                                                            runner->identity.subagent_handle});
      (void)co_await turn_runner_impl::send_event(runner, std::move(event));
      TurnResult ended =
          model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(exhausted))));
      if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
      co_return TerminalDisposition{TerminalDisposition::Fallback{*ended}};
    }
  }

  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, attempt.error,
                                                        runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  TurnResult ended = model_error_result(*runner, std::move(attempt.fallback));
  if (!ended) co_return Result(std::unexpect, std::move(ended.error()));
  co_return TerminalDisposition{TerminalDisposition::Fallback{*ended}};
}

}  // namespace ow::daemon::agent_loop

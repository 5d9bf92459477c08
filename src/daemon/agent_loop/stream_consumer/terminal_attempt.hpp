// A failure its driver will not retry on the same model, and what becomes of it. On a model
// group an eligible failure moves the route to its next candidate, durably, and the attempt runs
// again there; every other failure publishes its error as a model_error event and ends with the
// fallback the driver supplied (for the main session the turn then succeeds, the event having
// told the developer).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

// The provenance comes from the runner's route slot (its current position and candidate), or
// is the runner's model at position 0 without a route.
TerminalAttempt terminal_attempt_with_partial_result(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                                     core::RouteFailureOrigin origin, TerminalRecovery recovery,
                                                     TurnResult fallback,
                                                     std::optional<std::vector<core::ContentBlock>> partial);
TerminalAttempt terminal_attempt_with_result(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                             core::RouteFailureOrigin origin, TerminalRecovery recovery,
                                             TurnResult fallback);
// The fallback is the error itself, as a TurnError.
TerminalAttempt terminal_attempt(const turn_runner::TurnRunner& runner, core::ProviderError error,
                                 core::RouteFailureOrigin origin, TerminalRecovery recovery);

// The selector of the current candidate of the runner's route slot; none without a route.
std::optional<std::string> current_route_selector(const turn_runner::TurnRunner& runner);

// Whether the runner's route names a candidate a rate limit may fail over to.
bool has_rate_limit_failover_target(const turn_runner::TurnRunner& runner);

enum class RouteCommit : std::uint8_t { Committed, NotPersisted };
enum class SweepCommit : std::uint8_t { NoSweep, Committed, NotPersisted };

// The route change already made in `slot` (from `previous` to `advanced`): one model_routing_v1
// record, then the new candidate activated. A failed append rolls the slot back when it still
// holds this writer's snapshot and publishes `error` as model_error.
rt::Task<std::expected<RouteCommit, TurnError>> commit_route_advance(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                    model_routing::RouteStateV1 previous,
                                                                    model_routing::RouteSlot slot,
                                                                    model_routing::RouteStateV1 advanced,
                                                                    core::ProviderError error);

// Before a rate-limit back-off wait: a route whose rate-limit sweep walked every candidate goes
// back to the sweep's first one, durably.
rt::Task<std::expected<SweepCommit, TurnError>> commit_rate_limit_sweep_completion(
    std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error);

// Persists the partial assistant of a provider failure (with a cancelled result per tool use),
// then moves an eligible failure's model-group route on, or publishes model_error (best effort)
// and answers the fallback as the model error result of the runner. When every candidate of the
// group has failed, the error is "model group candidates exhausted: ...". A partial that cannot
// be persisted, or a route that rejects the attempt's provenance, fails with "event dispatch failed".
rt::Task<std::expected<TerminalDisposition, TurnError>> terminal_attempt_result(
    std::shared_ptr<turn_runner::TurnRunner> runner, TerminalAttempt attempt);

}  // namespace ow::daemon::agent_loop

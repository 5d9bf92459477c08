// A failure its driver will not retry on the same model, and what becomes of it. This build
// keeps a model-group route on its candidate: every terminal attempt publishes its error as a
// model_error event and ends with the fallback the driver supplied (for the main session the
// turn then succeeds, the event having told the developer).
#pragma once

#include <expected>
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

// Persists the partial assistant of a provider failure (with a cancelled result per tool use),
// publishes model_error (best effort) and answers the fallback as the model error result of
// the runner. A partial that cannot be persisted fails with "event dispatch failed".
rt::Task<std::expected<TerminalDisposition, TurnError>> terminal_attempt_result(
    std::shared_ptr<turn_runner::TurnRunner> runner, TerminalAttempt attempt);

}  // namespace ow::daemon::agent_loop

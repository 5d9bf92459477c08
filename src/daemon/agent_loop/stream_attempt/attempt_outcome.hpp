// How each provider attempt served the requested options: the outcome of an attempt whose
// stream completed is the session's latest observation; every other outcome is only logged.
#pragma once

#include <optional>

#include "core/error/provider_error.hpp"
#include "core/options/resolved_selection.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop {

// An outcome for `selection` with `status`, no raw provider values and the interpretation
// "unreported"; none when the record cannot be built.
std::optional<core::InferenceOutcomeV1> inference_outcome_reason(const core::ResolvedSelectionV1& selection,
                                                                 core::InferenceCompletionStatus status);

// Takes the reported outcome out of the accumulators (or synthesizes one from the selection,
// "incomplete" after an idle or lifetime ending, else "completed"). `accepted`: the stream
// completed, so the outcome is the session's observation; otherwise it is a diagnostic only.
void record_attempt_inference_outcome(const turn_runner::TurnRunner& runner, StreamAccumulators& accumulators,
                                      bool accepted, const std::optional<core::ResolvedSelectionV1>& selection);

// The "failed" outcome of an attempt that never got a stream, logged as a diagnostic.
void log_failed_attempt_outcome(const turn_runner::TurnRunner& runner,
                                const std::optional<core::ResolvedSelectionV1>& selection,
                                const core::ProviderError& error);

}  // namespace ow::daemon::agent_loop

// One provider attempt of an iteration, in two phases of the loop. The first sends the request
// that attempt preparation installed in the runner, under the attempt's gates, its entry
// deadline and the turn's cancellation, and hands the started stream on; the second drives the
// stream consumer to its end and settles what the attempt became: a response to finalize, a
// retry, the end of the turn, or a failure.
#pragma once

#include <expected>
#include <memory>

#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/turn_runner/request_preparation.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

// Takes `runner->attempt.installed_request` (the slot is left empty). Started, Restart (the
// retry state already adjusted) or Return; a TurnError only when no request was installed.
rt::Task<std::expected<ProviderStreamStart, TurnError>> start_provider_stream(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
    turn_runner::RequestPreparationContext* preparation);

// Continue (finalize the accumulated response), Restart or Return; or the TurnError that ends
// the turn. The stream's chat span is closed on every path.
rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                               StartedProviderStream* stream, StreamAccumulators* accumulators);

}  // namespace ow::daemon::agent_loop

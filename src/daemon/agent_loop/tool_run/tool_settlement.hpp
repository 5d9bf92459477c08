// Settling a tool batch when the turn is cancelled, or the daemon begins to shut down, while
// one of its calls runs: the call is aborted, given its grace, or waited for (by its
// cancellation mode); a call that finished meanwhile keeps its real output, marked as raced;
// every other tool use of the batch gets the cancelled result; the results are flushed and
// the turn is finished. Every tool use ends with exactly one result.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/agent_loop/tool_run/running_tool_call.hpp"

namespace ow::daemon::agent_loop::tool_run {

inline constexpr std::string_view kCancellationRaceAnnotation =
    "[completed during turn cancellation \u2014 this result raced the cancel and reflects real tool output]";
inline constexpr std::chrono::seconds kCancelGrace{5};
inline constexpr std::size_t kRacedCompletionReserve = 100;

// The results list keeps what was appended; it has been flushed by the time these return.

// Turn cancellation of an AbortImmediately (grace false) or GraceThenAbort (grace true) call:
// with the grace, up to 5 s for the tool to end by itself; a shutdown meanwhile takes the
// shutdown path.
rt::Task<TurnResult> settle_turn_cancel_with_grace(RunningToolCall call, bool grace, const ToolUses* tool_uses,
                                                   ToolResults* results, ToolRunServices* services);
// A RunToCompletion call: waited for without bound, never aborted. A shutdown during a
// cancellation's wait turns it into a shutdown settlement.
rt::Task<TurnResult> settle_awaiting_tool_completion(RunningToolCall call, bool shutdown, const ToolUses* tool_uses,
                                                     ToolResults* results, ToolRunServices* services);
// Daemon shutdown of an AbortImmediately or GraceThenAbort call.
rt::Task<TurnResult> settle_shutdown_with_abort(RunningToolCall call, const ToolUses* tool_uses, ToolResults* results);
// Shutdown with no call running: cancelled results, flush, model_error "daemon shutting down",
// the shutdown finish.
rt::Task<TurnResult> settle_turn_shutdown(std::shared_ptr<TurnRunner> runner, const ToolUses* tool_uses,
                                          ToolResults* results);

// Appends the output as the call's result (text spilled with a reserve of 100 bytes, then
// prefixed with the race annotation) and applies its deltas. Never fails.
rt::Task<void> record_raced_completion(std::shared_ptr<TurnRunner> runner, core::ToolOutput output, std::string call_id,
                                       std::string tool_name, ToolResults* results, ToolRunServices* services);

}  // namespace ow::daemon::agent_loop::tool_run

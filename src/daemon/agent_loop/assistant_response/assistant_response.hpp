// What a completed provider stream becomes: the assistant message of the iteration, and what
// the iteration does next. Bad model output is answered here: tool arguments that are not
// JSON are retried after a short wait and then answered with error results, tool-call markup
// written as text is bounced with a reminder and then given up, repeated output is contained
// (output_containment.hpp), and an ignored forced exit_tool wrap-up ends the turn. A refusal,
// a response cut at the stream's lifetime and an idle-stalled one are answered too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/history/history_error.hpp"

namespace ow::daemon::agent_loop::assistant_response {

inline constexpr std::uint64_t kMalformedToolJsonRetries = 3;
// Streams of one turn cut at their lifetime limit and continued; the next cut ends the turn.
inline constexpr std::uint32_t kMaxLifetimeContinuations = 3;
inline constexpr std::uint32_t kToolMarkupBounces = 2;
inline constexpr double kBudgetThreshold = 0.85;

// The configured compaction threshold plus 0.05, at most 0.98, in single precision; 0.85
// without one. Only logged.
float pre_send_threshold(std::optional<float> compaction_threshold);

core::Message tool_markup_bounce_reminder();

// The message's position (the history's length before the append) and the append's result.
// Main session: the session log with usage bookkeeping; a sub-agent: its own log, else memory.
rt::Task<std::pair<std::uint64_t, history::Result<void>>> persist_assistant_message(
    std::shared_ptr<turn_runner::TurnRunner> runner, core::Message message);

// Proceed, Restart or Return; never Continue.
rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            TurnLoopFrame* frame, StreamAccumulators* accumulators);

}  // namespace ow::daemon::agent_loop::assistant_response

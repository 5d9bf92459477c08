// The completion of a response without tool calls: the only place where such a turn reaches
// its terminal bookkeeping. Empty responses are retried with a continuation message, a
// sub-agent that must report progress or finish through its exit tool is pressed, the stop
// hooks run, then usage, then the goal safe point decides whether the turn ends, ends for a
// pending reload, or goes on with the next prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"

namespace ow::daemon::agent_loop::completion {

inline constexpr std::uint32_t kEmptyResponseRetries = 3;
inline constexpr std::uint64_t kExitToolRetries = 2;

// What the end-of-response compaction check produced: a reminder to append and its event.
struct CompactionEscalation {
  core::Message reminder;
  core::DaemonEvent event;
};
// The session phases' threshold compaction after the response; nothing without phases.
rt::Task<std::expected<std::optional<CompactionEscalation>, TurnError>> end_of_response_compaction_check(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);

core::Message superseded_compaction_reminder();

// Continue (another iteration) or Return (completed, finished or failed).
rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                                FinalizedResponse* response);

}  // namespace ow::daemon::agent_loop::completion

// The step between a tool batch that asked the loop to go on and the next model request: the
// batch made durable, the sub-agent's wrap-up and recovery compaction, the batch's reminders and
// deferred items persisted and published in order, a newly published model group adopted.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/content/content_block.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {
struct TurnLoopFrame;
}

namespace ow::daemon::agent_loop::post_batch {

// Ok: the loop goes on with the next request; an error ends the turn with it. The frame holds
// the no-progress tracker's turn, the retry state, the wrap-up flags and the cap.
rt::Task<std::expected<void, TurnError>> post_batch(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                    TurnLoopFrame* frame,
                                                    std::vector<core::ContentBlock::ToolUse> tool_calls,
                                                    tool_batch::ToolBatchState* state);

}  // namespace ow::daemon::agent_loop::post_batch

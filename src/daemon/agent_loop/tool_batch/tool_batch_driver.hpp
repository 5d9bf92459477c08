// The tool calls of one assistant message, run strictly one after another in the order the
// model wrote them. Each call passes, in order, the cancellation and shutdown checks, the
// plan's refusals, preflight, the external-path check, the .agentblock gate, the permission
// gate and the pre-tool hooks before it runs; its result, events and state changes are
// complete before the next call starts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/content/content_block.hpp"
#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "daemon/agent_loop/tool_batch_plan.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {
struct TurnLoopFrame;
}

namespace ow::daemon::agent_loop::tool_batch {

// What the batch tells the iteration loop.
struct ToolBatchOutcome {
  // Every call has a result, or the batch was cut short in a way that lets the turn go on: the
  // post-batch step runs next.
  struct Continue {};
  // The batch finished the turn's work itself (the exit tool completed, or a cancel action ran).
  struct Stop {
    bool cancelled = false;   // a cancel action ended the turn
  };
  // The turn was already finished inside the batch.
  struct TurnEnded {
    TurnResult result;
  };
  // The daemon's own machinery failed (an event, a persist, a delta application).
  struct Failed {
    TurnError error;
  };
  std::variant<Continue, Stop, TurnEnded, Failed> v;
};

struct ToolBatchInput {
  std::vector<core::ContentBlock::ToolUse> tool_uses;   // model order
  std::optional<std::uint64_t> raw_history_index;       // of the assistant message
  ToolBatchPlan plan;
  // Null: the daemon's builders, and a discovery that finds nothing.
  std::shared_ptr<const PostToolReminders> reminders;
  std::shared_ptr<PostToolContextDiscovery> context_discovery;
};

// `state` is fresh for the batch and outlives the call; `frame` holds the turn's loop state the
// batch reads and changes (iterations, wrap-up flags, corrective retries, progress flags).
rt::Task<ToolBatchOutcome> execute_tool_batch_sequentially(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           TurnLoopFrame* frame, ToolBatchInput input,
                                                           ToolBatchState* state);

}  // namespace ow::daemon::agent_loop::tool_batch

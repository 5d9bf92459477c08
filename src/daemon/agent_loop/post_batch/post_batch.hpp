// The step between a tool batch that asked the loop to go on and the next model request: the
// batch made durable, the sub-agent's wrap-up and recovery compaction, the batch's reminders and
// deferred items persisted and published in order, a newly published model group adopted.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "core/content/content_block.hpp"
#include "daemon/agent_loop/post_batch/compaction_triggers.hpp"
#include "daemon/agent_loop/post_batch/route_adoption.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agent_loop {
struct TurnLoopFrame;
}

namespace ow::daemon::agent_loop::post_batch {

// Moves the daemon reminders queued for the session into its durable history. Its outcome is
// not examined by the step.
class PendingDaemonMessages {
 public:
  virtual ~PendingDaemonMessages() = default;
  virtual rt::Task<void> drain_pending_daemon_messages(std::shared_ptr<state::AppState> app) = 0;
};
// The drain of the session's pending daemon message queue.
std::shared_ptr<PendingDaemonMessages> session_pending_daemon_messages();

struct PostBatchServices {
  CompactionServices compaction;
  std::shared_ptr<PendingDaemonMessages> daemon_messages = session_pending_daemon_messages();
  // A sub-agent's parent context; none for the main session.
  std::shared_ptr<SubagentRouteContext> subagent_route;

  // What a runner of this build has: the session's summary compaction with the application
  // state's failure count and the runner's threshold latch, the session's reminder queue, no
  // parent route context.
  static PostBatchServices for_runner(const turn_runner::TurnRunner& runner);
};

// Ok: the loop goes on with the next request; an error ends the turn with it. The frame holds
// the retry state, the wrap-up flags and the cap; the runner's loop part the no-progress tracker.
rt::Task<std::expected<void, TurnError>> post_batch(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                    TurnLoopFrame* frame,
                                                    std::vector<core::ContentBlock::ToolUse> tool_calls,
                                                    tool_batch::ToolBatchState* state);
rt::Task<std::expected<void, TurnError>> post_batch(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                    TurnLoopFrame* frame,
                                                    std::vector<core::ContentBlock::ToolUse> tool_calls,
                                                    tool_batch::ToolBatchState* state, PostBatchServices services);

// The sub-agent's recovery compaction when the batch left it over its threshold; ends the turn
// with the local context-too-large error (after its model_error) when it stays over.
rt::Task<std::expected<void, TurnError>> maybe_run_post_batch_subagent_compaction(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
    std::vector<core::ContentBlock::ToolUse> tool_calls, CompactionServices services);

}  // namespace ow::daemon::agent_loop::post_batch

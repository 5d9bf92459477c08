#include "daemon/agent_loop/post_batch/post_batch.hpp"

namespace ow::daemon::agent_loop::post_batch {

rt::Task<std::expected<void, TurnError>> post_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                    std::vector<core::ContentBlock::ToolUse>,
                                                    tool_batch::ToolBatchState*) {
  co_return std::expected<void, TurnError>{};
}

}  // namespace ow::daemon::agent_loop::post_batch

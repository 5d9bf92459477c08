// The context-clearing plan hand-off a tool can ask for: the current prompt ends, a new context
// with the plan as its prompt replaces the conversation, and the loop goes on in it. A failure up
// to and including the persist of the new history emits model_error "context_clear_failed".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "core/tool/terminal_action.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/jobs/job_primitives.hpp"
#include "daemon/agent_loop/types.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::jobs {
class JobRegistry;
}

namespace ow::daemon::agent_loop::tool_batch {

inline constexpr std::string_view kContextClearFailedCode = "context_clear_failed";
inline constexpr std::chrono::seconds kSubagentFinalizeWait{10};

// Cancels the session's sub-agents and waits up to `wait` for their finalization: the guard that
// keeps new sub-agent batches out until the clear is done, or nothing when time ran out. A
// session without a registry has nothing to wait for.
rt::Task<std::optional<jobs::SubagentQuiescenceGuard>> wait_for_jobs_until(std::shared_ptr<jobs::JobRegistry> registry,
                                                                           std::chrono::seconds wait);

// `answered`: the results of the batch's calls so far (the hand-off's own among them), written
// in the same append as the clear, before its marker, so that the old context reads what each
// call did; a failed clear writes none of them.
rt::Task<std::expected<void, TurnError>> apply_tool_terminal_action(
    std::shared_ptr<turn_runner::TurnRunner> runner, core::ToolTerminalAction::ContextClearingHandoff handoff,
    std::vector<core::ToolResult> answered = {});

}  // namespace ow::daemon::agent_loop::tool_batch

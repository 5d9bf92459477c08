// The ends of a turn: the completed outcome owed after a normal return, the fallback terminal
// event of a turn that returned without one, and the results with which cancellation, daemon
// shutdown and a reported model error end it. The outcome record itself and the outcome step
// of the emitter are in turn_runner_impl/completion_events.
#pragma once

#include <memory>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

using turn_runner::TurnRunner;
using turn_runner_impl::already_recorded;
using turn_runner_impl::record_turn_outcome;

// "completed", no superseding prompt.
rt::Task<std::expected<void, TurnError>> record_terminal_outcome(std::shared_ptr<TurnRunner> runner,
                                                                 core::PromptId prompt_id);

// A turn that returns without a confirmed terminal: the main session gets the fallback
// model_error "turn ended without a terminal event"; a sub-agent only logs.
rt::Task<void> ensure_terminal_sent(std::shared_ptr<TurnRunner> runner);

// Stable usage, the cancelled-without-output note when nothing was visible, turn_cancelled.
rt::Task<TurnResult> user_cancel_result(std::shared_ptr<TurnRunner> runner);

// Daemon shutdown: the main session records "errored" and succeeds; a sub-agent fails with
// Shutdown.
rt::Task<TurnResult> finish_turn_with_outcome(std::shared_ptr<TurnRunner> runner);

// After a model_error was emitted: the main session's turn ends normally (the error was its
// terminal event); a sub-agent's keeps the failure.
TurnResult model_error_result(const TurnRunner& runner, TurnResult result);

// A new prompt scope: the scope counter back to 0, no pending agent-requested compaction.
void begin_prompt_scope(const TurnRunner& runner);

// The kind code of a provider error, the error_type of retry waits.
std::string_view provider_error_kind_code(const core::ProviderError& error);

}  // namespace ow::daemon::agent_loop

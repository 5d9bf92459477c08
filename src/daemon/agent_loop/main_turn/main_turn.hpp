// A main-session turn as `exec` and the prompt route start one. Building fails before anything
// of the application state is written; running carries the turn through the turn entry, which
// records its start and its one outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

// The runner of one prompt with the production phases, a receiver of the session's turn-cancel
// counter (raised before this call, it does not cancel the turn) and the tool-turn limit
// (absent or 0: the configured one).
std::expected<std::shared_ptr<turn_runner::TurnRunner>, turn_runner::MainSessionTurnBuildError> build_main_session_turn(
    const std::shared_ptr<state::AppState>& app, turn_runner::TurnInvocation invocation,
    std::optional<std::uint32_t> max_tool_turns);

// The turn entry over the runner, with the session's threshold compaction.
rt::Task<TurnResult> run_main_session_turn(std::shared_ptr<turn_runner::TurnRunner> runner);
// The same for the in-process exec, which never compacts at the threshold: past it the turn
// ends with the local context-too-large error.
rt::Task<TurnResult> run_exec_session_turn(std::shared_ptr<turn_runner::TurnRunner> runner);

}  // namespace ow::daemon::agent_loop

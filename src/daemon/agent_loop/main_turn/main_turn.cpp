#include "daemon/agent_loop/main_turn/main_turn.hpp"

#include "base/try.hpp"
#include "daemon/agent_loop/phases/session_iteration_phases.hpp"
#include "daemon/agent_loop/turn_entry/run.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"

namespace ow::daemon::agent_loop {

std::expected<std::shared_ptr<turn_runner::TurnRunner>, turn_runner::MainSessionTurnBuildError> build_main_session_turn(
    const std::shared_ptr<state::AppState>& app, turn_runner::TurnInvocation invocation,
    std::optional<std::uint32_t> max_tool_turns) {
  auto built = OW_TRY(turn_runner::build_main_session_turn_runner(app, std::move(invocation)));
  std::shared_ptr<turn_runner::TurnRunner> runner = std::move(built);
  runner->session.phases = phases::session_iteration_phases();
  rt::watch::Receiver<std::uint64_t> cancel = app->session.turn_cancel->subscribe();
  cancel.mark_unchanged();
  runner->signals.turn_cancel.emplace(std::move(cancel));
  if (max_tool_turns && *max_tool_turns != 0) runner->identity.max_tool_turns = *max_tool_turns;
  return runner;
}

namespace {

rt::Task<TurnResult> run_main_session_turn_with(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                std::shared_ptr<const CompactionStrategy> strategy) {
  TurnEntry entry = TurnEntry::main_session(std::move(runner));
  TurnLoop loop = [](std::shared_ptr<turn_runner::TurnRunner> r, std::shared_ptr<const CompactionStrategy> s) {
    return run_with_compaction(std::move(r), std::move(s));
  };
  co_return co_await run_turn_entry(std::move(entry), std::move(strategy), std::move(loop));
}

}  // namespace

rt::Task<TurnResult> run_main_session_turn(std::shared_ptr<turn_runner::TurnRunner> runner) {
  co_return co_await run_main_session_turn_with(std::move(runner), std::make_shared<SessionCompaction>());
}

rt::Task<TurnResult> run_exec_session_turn(std::shared_ptr<turn_runner::TurnRunner> runner) {
  co_return co_await run_main_session_turn_with(std::move(runner), std::make_shared<FailClosedCompaction>());
}

}  // namespace ow::daemon::agent_loop

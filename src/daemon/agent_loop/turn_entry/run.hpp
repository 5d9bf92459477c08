// The turn entry: carries a prompt through a whole turn. The main-session form commits the
// turn start, admits the turn past provider cooldowns, runs the loop inside the invoke_agent
// span, makes sure a terminal event went out, repairs unanswered tool uses, publishes the
// terminal and turn-slot projections, and after a cancelled turn runs input queued meanwhile
// as the next turn. The sub-agent form runs the loop in its span and nothing around it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct TurnEntry {
  struct Subagent {
    std::string handle;
    std::string agent_name;
  };
  std::shared_ptr<turn_runner::TurnRunner> runner;
  std::optional<Subagent> subagent;   // none: the main session

  static TurnEntry main_session(std::shared_ptr<turn_runner::TurnRunner> runner) { return {std::move(runner), {}}; }
  static TurnEntry for_subagent(std::shared_ptr<turn_runner::TurnRunner> runner, std::string handle,
                                std::string agent_name) {
    return {std::move(runner), Subagent{std::move(handle), std::move(agent_name)}};
  }
};

// The compaction wrapper around the iteration loop.
using TurnLoop = std::function<rt::Task<TurnResult>(std::shared_ptr<turn_runner::TurnRunner>,
                                                    std::shared_ptr<const CompactionStrategy>)>;

rt::Task<TurnResult> run_turn_entry(TurnEntry entry, std::shared_ptr<const CompactionStrategy> strategy, TurnLoop loop);

// The fields of the invoke_agent span at creation: 15 for the main session, 17 for a sub-agent.
turn_runner::TurnSpanRecord invoke_agent_span(const turn_runner::TurnRunner& runner);

// Every tool use of the conversation without a result gets the synthetic cancelled result,
// durably: the session log, a sub-agent's own log, or its memory only. Failures only log.
rt::Task<void> repair_trailing_unanswered(std::shared_ptr<turn_runner::TurnRunner> runner);

}  // namespace ow::daemon::agent_loop

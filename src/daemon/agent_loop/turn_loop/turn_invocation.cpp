#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"

#include "base/try.hpp"
#include "config/loader/environment.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"

namespace ow::daemon::agent_loop {
namespace {

const config::DaemonConfig* daemon_config(const turn_runner::TurnRunner& runner) {
  if (!runner.session.config || !runner.session.config->config.daemon) return nullptr;
  return &*runner.session.config->config.daemon;
}

}  // namespace

const config::Environment& loop_environment(const turn_runner::TurnRunner& runner) {
  static const config::ProductionEnvironment process;
  return runner.session.environment ? *runner.session.environment : process;
}

rt::Task<std::expected<std::unique_ptr<TurnLoopFrame>, TurnError>> begin_turn_invocation(
    std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<const CompactionStrategy> compaction) {
  auto frame = std::make_unique<TurnLoopFrame>();
  frame->compaction = std::move(compaction);
  if (runner->signals.turn_cancel) {
    frame->cancel_signal = std::make_shared<turn_runner::WatchTurnCancelSignal>(*runner->signals.turn_cancel);
  }
  frame->turn_start_usage =
      runner->attempt.last_usage->with([](std::optional<usage::UsageSnapshot>& slot) { return std::exchange(slot, {}); });
  frame->reasoning_checkpoint_usage = frame->turn_start_usage;
  begin_prompt_scope(*runner);

  core::DaemonEvent started(core::DaemonEvent::MessageStart{runner->identity.prompt_id, runner->identity.subagent_handle});
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(runner, std::move(started)));

  frame->history_rewind_checkpoint =
      runner->emitter.conversation->with([](const auto& messages) { return messages.size(); });
  const config::Environment& env = loop_environment(*runner);
  const config::DaemonConfig* daemon = daemon_config(*runner);
  frame->max_tool_turns = resolve_max_tool_turns(env, runner->identity.max_tool_turns, daemon);
  // Without a configuration snapshot the provider cannot be looked up: the reminder path serves.
  frame->forced_tool_choice =
      runner->session.config && forced_tool_choice_available(runner->model.model, *runner->session.config);
  frame->retry_config = daemon ? daemon->retry : config::RetryConfig{};
  frame->stall_backoff_base_ms = resolve_stall_backoff_base_ms(env, daemon);
  runner->loop = turn_runner::TurnLoopState::make();
  co_return frame;
}

}  // namespace ow::daemon::agent_loop

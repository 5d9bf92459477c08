#include "daemon/agent_loop/tool_run/tool_settlement.hpp"

#include <optional>
#include <utility>

#include "base/log/log.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/tool_result_bounds.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::agent_loop::tool_run {
namespace {

constexpr std::string_view kToolSettlementTarget = "ostrawind_daemon::agent_loop::tool_settlement";

// A receiver of its own, so these waits never consume the runner's notifications. A change
// made before (or a sender already gone) counts at once.
std::optional<rt::watch::Receiver<bool>> shutdown_receiver(const TurnRunner& runner) {
  return runner.signals.shutdown;
}

WatchChange<bool> shutdown_branch(std::optional<rt::watch::Receiver<bool>>& receiver) {
  return WatchChange<bool>{receiver ? &*receiver : nullptr, true};
}

// The cancelled results for the tool uses still without one, then the one flush of the batch.
rt::Task<void> append_and_flush(std::shared_ptr<TurnRunner> runner, const ToolUses* tool_uses, ToolResults* results) {
  append_cancelled_tool_results(*results, *tool_uses);
  std::vector<core::ToolResult> pending = *results;
  (void)co_await turn_runner_impl::flush_tool_results(std::move(runner), std::move(pending));
}

rt::Task<TurnResult> finish_cancelled(std::shared_ptr<TurnRunner> runner, const ToolUses* tool_uses,
                                      ToolResults* results) {
  co_await append_and_flush(runner, tool_uses, results);
  co_return co_await user_cancel_result(std::move(runner));
}

}  // namespace

rt::Task<void> record_raced_completion(std::shared_ptr<TurnRunner> runner, core::ToolOutput output, std::string call_id,
                                       std::string tool_name, ToolResults* results, ToolRunServices* services) {
  core::ToolResultContent content = co_await helpers::cap_durable_tool_result_content_with_budget(
      tool_name, call_id, output.content, runner->identity.sessions_root, kRacedCompletionReserve,
      runner->identity.session_id);
  if (auto* text = std::get_if<core::ToolResultContent::kText>(&content.value)) {
    std::string annotated(kCancellationRaceAnnotation);
    annotated.push_back('\n');
    annotated.append(*text);
    *text = std::move(annotated);
  } else {
    OW_LOG_WARN(kToolSettlementTarget, "raced non-text tool completion recorded without the cancellation-race annotation",
                {"call_id", call_id});
  }
  core::ToolResult result;
  result.tool_use_id = call_id;
  result.content = std::move(content);
  result.is_error = output.is_error;
  result.live_display = resolve_bounded_live_display(output.live_display, output.content);
  results->push_back(std::move(result));

  if (output.deltas.empty()) co_return;
  if (!services || !services->deltas) {
    OW_LOG_WARN(kToolSettlementTarget, "applying raced-completion tool deltas failed on cancel settle",
                {"error", "state delta application is not available"}, {"call_id", call_id});
    co_return;
  }
  std::shared_ptr<ToolDeltaApplier> applier = services->deltas;
  std::vector<core::StateDelta> deltas = std::move(output.deltas);
  auto applied = co_await applier->apply_tool_deltas(runner, std::move(deltas));
  if (!applied) {
    OW_LOG_WARN(kToolSettlementTarget, "applying raced-completion tool deltas failed on cancel settle",
                {"error", applied.error().display()}, {"call_id", call_id});
  }
}

rt::Task<TurnResult> settle_turn_cancel_with_grace(RunningToolCall call, bool grace, const ToolUses* tool_uses,
                                                   ToolResults* results, ToolRunServices* services) {
  std::shared_ptr<TurnRunner> runner = call.runner;
  if (grace) {
    std::optional<rt::watch::Receiver<bool>> shutdown = shutdown_receiver(*runner);
    rt::Clock& clock = rt::current_clock();
    auto won = co_await rt::select_biased(shutdown_branch(shutdown), call.task.on_join(),
                                          rt::on_sleep(clock, kCancelGrace));
    if (won.index() == 0) {
      // The shutdown wins; an output the tool already produced is still kept.
      if (auto ended = call.task.try_join(); ended && *ended) {
        core::ToolOutput output = std::move(**ended);
        co_await record_raced_completion(runner, std::move(output), call.call_id, call.tool_name, results, services);
      }
      co_return co_await settle_shutdown_with_abort(std::move(call), tool_uses, results);
    }
    if (won.index() == 1) {
      auto ended = std::move(std::get<1>(won));
      if (ended) {
        core::ToolOutput output = std::move(*ended);
        co_await record_raced_completion(runner, std::move(output), call.call_id, call.tool_name, results, services);
      } else {
        OW_LOG_WARN(kToolSettlementTarget, "tool panicked during the turn-cancel propagation grace; recording synthetic cancelled result",
                    {"error", bounded_join_error_detail(ended.error())}, {"call_id", call.call_id});
      }
    }
  }
  call.task.abort();
  co_return co_await finish_cancelled(std::move(runner), tool_uses, results);
}

rt::Task<TurnResult> settle_awaiting_tool_completion(RunningToolCall call, bool shutdown, const ToolUses* tool_uses,
                                                     ToolResults* results, ToolRunServices* services) {
  std::shared_ptr<TurnRunner> runner = call.runner;
  std::optional<rt::JoinResult<core::ToolOutput>> ended;
  if (!shutdown) {
    std::optional<rt::watch::Receiver<bool>> receiver = shutdown_receiver(*runner);
    auto won = co_await rt::select_biased(shutdown_branch(receiver), call.task.on_join());
    if (won.index() == 0) {
      shutdown = true;
    } else {
      ended.emplace(std::move(std::get<1>(won)));
    }
  }
  // Nothing bounds this wait: the tool runs to its end, however long the turn is held.
  if (!ended) ended.emplace(co_await call.task.join());
  if (*ended) {
    core::ToolOutput output = std::move(**ended);
    co_await record_raced_completion(runner, std::move(output), call.call_id, call.tool_name, results, services);
  }
  if (shutdown) co_return co_await settle_turn_shutdown(std::move(runner), tool_uses, results);
  co_return co_await finish_cancelled(std::move(runner), tool_uses, results);
}

rt::Task<TurnResult> settle_shutdown_with_abort(RunningToolCall call, const ToolUses* tool_uses, ToolResults* results) {
  call.task.abort();
  co_return co_await settle_turn_shutdown(std::move(call.runner), tool_uses, results);
}

rt::Task<TurnResult> settle_turn_shutdown(std::shared_ptr<TurnRunner> runner, const ToolUses* tool_uses,
                                          ToolResults* results) {
  co_await append_and_flush(runner, tool_uses, results);
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, daemon_shutting_down_error(),
                                                        runner->identity.subagent_handle});
  // The daemon is going away: the turn ends whether or not the event went out.
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  co_return co_await finish_turn_with_outcome(std::move(runner));
}

}  // namespace ow::daemon::agent_loop::tool_run

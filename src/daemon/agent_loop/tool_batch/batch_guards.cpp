#include "daemon/agent_loop/tool_batch/batch_guards.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permissions/permission_prompts.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/agent_loop/safe_points/tool_deltas.hpp"
#include "daemon/agent_loop/tool_batch/batch_events.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/subagent_exit/exit_tool.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::tool_execution";

ToolBatchOutcome failed(TurnError error) { return ToolBatchOutcome{ToolBatchOutcome::Failed{std::move(error)}}; }

void defer_message(ToolBatchState* state, core::Message message) {
  std::optional<core::DaemonEvent> event = safe_points::message_to_event(message);
  state->deferred.push_back(DeferredBatchItem{{}, std::move(message), std::move(event)});
}

StoppingCall stopping_call(const ExecutedCall& call) {
  return StoppingCall{call.call_id, call.output.content, call.output.is_error, call.summary, call.live_display};
}

// The ladder's answer for a count: a stop, or none after deferring at most one reminder per batch.
rt::Task<std::optional<ToolBatchOutcome>> apply_ladder(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                       ToolBatchState* state, const ExecutedCall& call,
                                                       std::uint32_t count) {
  turn_runner::IdenticalCallLadderAction action = turn_runner::identical_call_ladder_action(count, call.tool_name);
  if (auto* nudge = std::get_if<turn_runner::IdenticalCallLadderAction::Nudge>(&action.value)) {
    if (!state->ladder_deferred) {
      state->ladder_deferred = true;
      defer_message(state, std::move(nudge->reminder));
    }
    co_return std::nullopt;
  }
  if (auto* stop = std::get_if<turn_runner::IdenticalCallLadderAction::Stop>(&action.value)) {
    core::ProviderError error = std::move(stop->error);
    StoppingCall stopping = stopping_call(call);
    co_return co_await stop_batch_with_model_error(std::move(runner), state, std::move(stopping), std::move(error));
  }
  co_return std::nullopt;
}

std::shared_ptr<jobs::JobRegistry> job_registry_of(const turn_runner::TurnRunner& runner) {
  if (runner.tools.job_registry) return runner.tools.job_registry;
  return runner.session.app ? runner.session.app->services.job_registry : nullptr;
}

// The jobs a sub-agent owns are cancelled with it; failures are only logged.
rt::Task<void> cancel_owned_jobs(std::shared_ptr<turn_runner::TurnRunner> runner) {
  std::shared_ptr<jobs::JobRegistry> registry = job_registry_of(*runner);
  if (!registry || !runner->identity.subagent_handle) co_return;
  for (const core::JobSnapshot& job : registry->snapshots()) {
    // A sub-agent's own entry carries its handle too: it is the one exiting, not a job it owns.
    if (job.handle == *runner->identity.subagent_handle) continue;
    if (job.subagent_handle != runner->identity.subagent_handle || job.status.is_terminal()) continue;
    std::string handle = job.handle;
    auto cancelled = co_await registry->cancel(handle);
    if (!cancelled) {
      OW_LOG_WARN(kTarget, "failed to cancel a background job owned by the exiting subagent",
                  {"subagent_handle", *runner->identity.subagent_handle}, {"job_id", job.handle});
    }
  }
}

}  // namespace

rt::Task<ToolBatchOutcome> stop_batch_with_model_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                       ToolBatchState* state, StoppingCall call,
                                                       core::ProviderError error) {
  state->results.push_back(core::ToolResult{call.call_id, call.content, call.is_error, call.live_display, std::nullopt});
  core::DaemonEvent result_event =
      tool_result_event(*runner, call.call_id, call.summary, call.live_display, call.is_error, std::nullopt);
  if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(result_event)); !sent)
    co_return failed(std::move(sent.error()));
  std::vector<core::ToolResult> pending = std::exchange(state->results, {});
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  TurnResult stopped(std::unexpect, TurnError::provider(error));
  core::DaemonEvent model_error(
      core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error), runner->identity.subagent_handle});
  if (auto sent = co_await turn_runner_impl::send_event(runner, std::move(model_error)); !sent)
    co_return failed(std::move(sent.error()));
  co_return ToolBatchOutcome{ToolBatchOutcome::TurnEnded{model_error_result(*runner, std::move(stopped))}};
}

rt::Task<std::optional<ToolBatchOutcome>> record_batch_exclusion(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                 TurnLoopFrame* frame, ToolBatchState* state,
                                                                 std::string tool_name, std::string display_name,
                                                                 core::ToolResult refusal) {
  if (!frame->exclusion_refused_tools.insert(tool_name).second) co_return std::nullopt;
  const std::uint32_t count = runner->loop.no_progress.record_batch_exclusion_failure(tool_name);
  if (count < turn_runner::kNoProgressFailureLimit) co_return std::nullopt;
  StoppingCall call{refusal.tool_use_id, refusal.content, refusal.is_error.value_or(true),
                    result_summary(refusal.content), std::nullopt};
  core::ProviderError error = turn_runner::batch_exclusion_stop(display_name, count);
  co_return co_await stop_batch_with_model_error(std::move(runner), state, std::move(call), std::move(error));
}

rt::Task<std::optional<ToolBatchOutcome>> account_no_progress(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame* frame, ToolBatchState* state,
                                                              const ExecutedCall& call) {
  turn_runner::NoProgressTracker& tracker = runner->loop.no_progress;
  const turn_runner::CallKey h = compute_no_progress_hash(call.tool_name, call.input);
  const turn_runner::BatchKey iteration = frame->retry.iteration;
  if (!call.failed) {
    const std::uint32_t count = tracker.record_success_for_tool(h, iteration, call.tool_name);
    if (tool_success_resets_classifier_denials(call.tool_name)) {
      runner->permissions.classifier_denials->with(
          [](permissions::ClassifierDenialState& denials) { denials = permissions::ClassifierDenialState{}; });
    }
    co_return co_await apply_ladder(std::move(runner), state, call, count);
  }
  const std::uint32_t identical = tracker.record_failure(h, iteration);
  const std::string prefix = runner->tools.tool_name_prefix.value_or("");
  const bool bypasses = call.tool && call.tool->bypasses_input_validation();
  const bool validation_failure =
      call.input_rejected ||
      (!bypasses && call.output.is_invalid_input_rejection_with_display(prefix, call.tool_name));
  if (identical >= turn_runner::kNoProgressFailureLimit) {
    core::ProviderError error = turn_runner::identical_failure_stop(call.tool_name, identical);
    StoppingCall stopping = stopping_call(call);
    co_return co_await stop_batch_with_model_error(std::move(runner), state, std::move(stopping), std::move(error));
  }
  if (validation_failure) {
    const std::uint32_t validations = tracker.record_validation_failure(call.tool_name, iteration);
    if (validations >= turn_runner::kNoProgressFailureLimit) {
      core::ProviderError error = turn_runner::validation_failure_stop(call.tool_name, validations);
      StoppingCall stopping = stopping_call(call);
      co_return co_await stop_batch_with_model_error(std::move(runner), state, std::move(stopping), std::move(error));
    }
  }
  const std::uint32_t ladder_count = tracker.identical_calls();
  co_return co_await apply_ladder(std::move(runner), state, call, ladder_count);
}

rt::Task<ToolBatchOutcome> run_exit_tool_procedure(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   TurnLoopFrame* frame, ToolBatchState* state,
                                                   const ExecutedCall& call) {
  state->continue_loop = false;
  bool salvaged = false;
  if (call.failed && frame->pending_corrective_retries >= kCorrectiveExitRetries &&
      !subagent::exit_kind(call.input)) {
    const core::ToolResult* own = nullptr;
    for (const core::ToolResult& result : state->results)
      if (result.tool_use_id == call.call_id) own = &result;
    const auto* text = own ? std::get_if<core::ToolResultContent::kText>(&own->content.value) : nullptr;
    if (text && text->find(kUnrecognizedExitStatus) != std::string::npos) {
      const std::string payload = subagent::salvaged_exit_payload_text(call.input);
      for (core::ToolResult& result : state->results) {
        if (result.tool_use_id != call.call_id) continue;
        result.content = core::ToolResultContent::text(payload);
        result.is_error = false;
      }
      salvaged = true;
    }
  }
  std::vector<core::ToolResult> pending = state->results;
  auto flushed = co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  if (!flushed) {
    TurnError stopped = co_await turn_runner_impl::announce_turn_stop(runner, std::move(flushed.error()));
    co_return failed(std::move(stopped));
  }
  const std::string handle = runner->identity.subagent_handle.value_or("");
  const std::string input_text = boost::json::serialize(call.input);
  if (call.failed) {
    if (frame->pending_corrective_retries < kCorrectiveExitRetries) {
      ++frame->pending_corrective_retries;
      frame->wrap_up.force_exit_tool = true;
      OW_LOG_WARN(kTarget, "exit_tool returned an error; forcing one corrective retry",
                  {"event", "exit_tool.malformed_retry"}, {"subagent_handle", handle}, {"input", input_text},
                  {"retry", frame->pending_corrective_retries}, {"max_retries", kCorrectiveExitRetries});
      state->results.clear();
      co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
    }
    OW_LOG_WARN(kTarget, "exit_tool returned an error after corrective retry budget was exhausted",
                {"event", "exit_tool.malformed_retry_exhausted"}, {"subagent_handle", handle}, {"input", input_text},
                {"max_retries", kCorrectiveExitRetries}, {"salvaged", salvaged});
    std::vector<core::StateDelta> deltas;
    deltas.push_back(core::StateDelta{core::StateDelta::SubagentExitMode{
        salvaged ? core::SubagentResultKind::salvaged : core::SubagentResultKind::failure}});
    auto applied = co_await safe_points::apply_tool_deltas(runner, std::move(deltas));
    if (!applied) co_return failed(std::move(applied.error()));
    for (core::Message& reminder : *applied) defer_message(state, std::move(reminder));
  }
  state->results.clear();
  co_await cancel_owned_jobs(runner);
  auto recorded = co_await turn_runner_impl::record_completed_turn_usage(runner);
  if (!recorded) co_return failed(std::move(recorded.error()));
  co_return ToolBatchOutcome{ToolBatchOutcome::Stop{}};
}

rt::Task<std::optional<ToolBatchOutcome>> check_context_budget(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame* frame, ToolBatchState* state,
                                                               std::size_t tool_index,
                                                               std::vector<core::ContentBlock::ToolUse> tool_uses) {
  const std::optional<std::uint32_t> window = runner->effective_context_window();
  if (!window || *window == 0) co_return std::nullopt;
  const double scaled = std::floor(static_cast<double>(*window) * kBudgetFraction);
  const std::uint64_t budget_tokens = scaled >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(scaled);
  const config::ModelVariant tokenizer = runner->model.model.variant;
  const std::uint64_t history_estimate = provider_history::cached_estimate_history_tokens(*runner);
  std::uint64_t pending_estimate = 0;
  for (const core::ToolResult& result : state->results)
    pending_estimate += compaction_core::estimate_tool_result_tokens(result, tokenizer);
  const std::uint64_t overhead = frame->retry.overhead_calibration;
  const std::uint64_t calibrated = provider_history::effective_overhead_calibration(*runner, overhead);
  const std::uint64_t current_estimate = calibrated + history_estimate + pending_estimate;
  const std::string handle = runner->identity.subagent_handle.value_or("");
  OW_LOG_DEBUG(kTarget, "post-tool-result budget accounting", {"event", "context_budget.tool_result"},
               {"subagent_handle", handle}, {"iteration", frame->retry.iteration}, {"tool_index", tool_index},
               {"history_estimate", history_estimate}, {"pending_estimate", pending_estimate},
               {"retry.overhead_calibration", overhead}, {"effective_overhead_calibration", calibrated},
               {"current_estimate", current_estimate}, {"budget_tokens", budget_tokens});
  if (current_estimate < budget_tokens) co_return std::nullopt;

  std::size_t remaining = 0;
  for (const auto& use : tool_uses) {
    bool answered = false;
    for (const auto& result : state->results) answered = answered || result.tool_use_id == use.id;
    remaining += answered ? 0 : 1;
  }
  OW_LOG_INFO(kTarget, "tool budget exceeded \u2014 stubbing remaining tools", {"current_estimate", current_estimate},
              {"budget_tokens", budget_tokens}, {"context_window", *window}, {"retry.overhead_calibration", overhead},
              {"effective_overhead_calibration", calibrated}, {"history_estimate", history_estimate},
              {"pending_estimate", pending_estimate}, {"threshold", kBudgetFraction}, {"remaining_tools", remaining});
  const std::size_t before = state->results.size();
  append_budget_exceeded_tool_results(state->results, tool_uses);
  std::vector<core::ToolResult> stubs(state->results.begin() + static_cast<std::ptrdiff_t>(before), state->results.end());
  if (auto sent = co_await emit_results(runner, std::move(stubs)); !sent) co_return failed(std::move(sent.error()));
  std::vector<core::ToolResult> pending = std::exchange(state->results, {});
  auto flushed = co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  if (!flushed) {
    TurnError stopped = co_await turn_runner_impl::announce_turn_stop(runner, std::move(flushed.error()));
    co_return failed(std::move(stopped));
  }
  // The compactions of this step are not run here: the post-batch step runs next, and the next
  // request's pre-request context runs the threshold compaction before it sees the stubs.
  co_return ToolBatchOutcome{ToolBatchOutcome::Continue{}};
}

}  // namespace ow::daemon::agent_loop::tool_batch

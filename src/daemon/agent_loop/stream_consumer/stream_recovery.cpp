// A stream that yields an error instead of a chunk: ended as a stall or a salvage when content
// arrived and the transport timed out or was interrupted; a main session's context-too-large
// answer before any output compacts once and retries; a rejected credential before any output
// has the provider rebuilt once per turn and the attempt retried on it; a forced tool choice
// refused with an HTTP 400 before any output switches the turn to the reminder path once;
// retried after a back-off wait when nothing visible reached the client, otherwise handed on as
// a terminal attempt.
#include <utility>

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/stream_consumer/attempt_autopsy.hpp"
#include "daemon/agent_loop/stream_consumer/auth_recovery.hpp"
#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"
#include "daemon/agent_loop/stream_consumer/safe_point_events.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume_detail.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/turn_runner/turn_policy.hpp"

namespace ow::daemon::agent_loop::stream_detail {
namespace {

using turn_runner::TurnRunner;

void saturating_increment(std::uint32_t& n) {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

const core::ProviderError::Transport* transport_of(const core::ProviderError& error) {
  return std::get_if<core::ProviderError::Transport>(&error.v);
}

bool content_received(const StreamAccumulators& acc) { return acc.block_start_count != 0 || acc.delta_count != 0; }

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

StreamConsumeOutcome finished(TurnResult result) {
  return StreamConsumeOutcome{StreamConsumeOutcome::Finished{std::move(result)}};
}

// The partial answer went to clients and was logged: it is kept, a stall ending in all but name.
StreamConsumeOutcome transport_timeout_as_idle(const TurnRunner& runner, StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  const TelemetryIdentity id = identity_of(runner);
  emit_stream_telemetry(acc, inputs->attempt_start, "idle_timeout", id);
  const StallDiagnostic diagnostic = acc.stall_diagnostic();
  OW_LOG_WARN(kConsumeTarget, "mid-stream transport timeout treated as idle stall; routing to partial-content recovery",
              {"event", "provider.stream.transport_timeout_as_idle"}, {"session_id", id.session_id},
              {"prompt_id", id.prompt_id}, {"subagent_handle", id.subagent_handle}, {"model", id.model},
              {"provider", id.provider}, {"iteration", inputs->retry->iteration}, {"chunk_count", acc.chunk_count},
              {"block_count", acc.block_start_count}, {"delta_count", acc.delta_count},
              {"elapsed_ms", whole_millis(rt::current_clock().now() - inputs->attempt_start)},
              {"consecutive_idle_timeouts", inputs->retry->consecutive_idle_timeouts},
              {"reasoning_only", diagnostic.reasoning_only},
              {"block_start_by_kind", render_kind_counts(diagnostic.block_start_by_kind)});
  saturating_increment(inputs->retry->consecutive_idle_timeouts);
  acc.idle_stalled = true;
  return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
}

rt::Task<StreamConsumeOutcome> salvage_interrupted(std::shared_ptr<TurnRunner> runner, StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  const TelemetryIdentity id = identity_of(*runner);
  emit_stream_telemetry(acc, inputs->attempt_start, "salvaged", id);
  OpenBlocks open = acc.open_blocks;
  CancelSalvage salvage = finalize_blocks_for_cancel(std::exchange(acc.started_blocks, {}),
                                                     std::exchange(acc.deltas_by_block, {}), std::move(open));
  inputs->retry->note_finalized_assistant_blocks(salvage.blocks);
  if (!salvage.dropped_tool_use_ids.empty()) {
    OW_LOG_DEBUG(kConsumeTarget, "dropped incomplete tool-use block(s) during stream-interrupted salvage",
                 {"prompt_id", id.prompt_id}, {"dropped_tool_use_ids", joined(salvage.dropped_tool_use_ids)});
  }
  bool had_tool_use = false;
  for (const auto& block : salvage.blocks) had_tool_use |= std::holds_alternative<core::ContentBlock::ToolUse>(block.value);
  auto persisted =
      co_await turn_runner_impl::persist_partial_assistant_with_cancelled_results(runner, std::move(salvage.blocks));
  if (!persisted) {
    core::ProviderError failure{core::ProviderError::Transport{"failed to persist interrupted provider attempt",
                                                               core::TransportKind::other, std::nullopt}};
    core::DaemonEvent event(
        core::DaemonEvent::ModelError{runner->identity.prompt_id, failure, runner->identity.subagent_handle});
    (void)co_await turn_runner_impl::send_event(runner, std::move(event));
    co_return finished(model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(failure)))));
  }
  acc.salvaged = true;
  acc.salvaged_had_tool_use = had_tool_use;
  saturating_increment(inputs->retry->consecutive_idle_timeouts);
  acc.idle_stalled = true;
  const StallDiagnostic diagnostic = acc.stall_diagnostic();
  OW_LOG_WARN(kConsumeTarget, "mid-stream transport interrupted; partial content salvaged and persisted",
              {"event", "provider.stream.salvaged"}, {"session_id", id.session_id}, {"prompt_id", id.prompt_id},
              {"subagent_handle", id.subagent_handle}, {"model", id.model}, {"provider", id.provider},
              {"iteration", inputs->retry->iteration}, {"chunk_count", acc.chunk_count},
              {"block_count", acc.block_start_count}, {"delta_count", acc.delta_count},
              {"elapsed_ms", whole_millis(rt::current_clock().now() - inputs->attempt_start)},
              {"consecutive_idle_timeouts", inputs->retry->consecutive_idle_timeouts}, {"had_tool_calls", had_tool_use},
              {"reasoning_only", diagnostic.reasoning_only},
              {"block_start_by_kind", render_kind_counts(diagnostic.block_start_by_kind)});
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
}

StreamConsumeOutcome terminal(const TurnRunner& runner, core::ProviderError error, StreamConsumeInputs* inputs,
                              std::optional<TerminalRecovery> recovery = std::nullopt) {
  StreamAccumulators& acc = *inputs->accumulators;
  emit_stream_telemetry(acc, inputs->attempt_start, "failed", identity_of(runner));
  std::optional<std::vector<core::ContentBlock>> partial;
  if (content_received(acc))
    partial = finalize_blocks_for_cancel(acc.started_blocks, acc.deltas_by_block, acc.open_blocks).blocks;
  const bool rate_limited = std::holds_alternative<core::ProviderError::RateLimited>(error.v);
  TurnResult fallback(std::unexpect, TurnError::provider(error));
  TerminalAttempt attempt = terminal_attempt_with_partial_result(
      runner, std::move(error), core::RouteFailureOrigin::Provider,
      recovery.value_or(rate_limited ? TerminalRecovery::NotEligible : TerminalRecovery::RetriesExhausted),
      std::move(fallback),
      std::move(partial));
  return StreamConsumeOutcome{StreamConsumeOutcome::ProviderError{std::move(attempt)}};
}

// A capacity recovery that gives up hands the error on to the candidate switch as one the
// compaction could not mend.
StreamConsumeOutcome compaction_terminal(const TurnRunner& runner, core::ProviderError error, StreamConsumeInputs* inputs) {
  emit_stream_telemetry(*inputs->accumulators, inputs->attempt_start, "failed", identity_of(runner));
  TurnResult fallback(std::unexpect, TurnError::provider(error));
  return StreamConsumeOutcome{StreamConsumeOutcome::ProviderError{terminal_attempt_with_result(
      runner, std::move(error), core::RouteFailureOrigin::Compaction, TerminalRecovery::NotEligible, std::move(fallback))}};
}

}  // namespace

rt::Task<StreamConsumeOutcome> handle_stream_error(std::shared_ptr<TurnRunner> runner, core::ProviderError error,
                                                   StreamConsumeInputs* inputs) {
  StreamAccumulators& acc = *inputs->accumulators;
  StreamRetryState& retry = *inputs->retry;
  co_await stream_detail::close_open_blocks(runner, &acc.open_blocks);
  const TelemetryIdentity id = identity_of(*runner);
  if (acc.refusal_seen) {
    emit_stream_telemetry(acc, inputs->attempt_start, "refusal", id);
    OW_LOG_WARN(kConsumeTarget, "provider refusal is terminal; ignoring a later stream error",
                {"event", "provider.stream.refusal_ended_after_error"}, {"prompt_id", id.prompt_id},
                {"error", error.display()});
    co_return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
  }
  co_await write_attempt_autopsy(runner, inputs->autopsy, error, autopsy::AutopsyStage::stream_chunk, &acc,
                                 inputs->attempt_start);
  rt::Clock& clock = rt::current_clock();
  const core::ProviderError::Transport* transport = transport_of(error);
  OW_LOG_WARN(kConsumeTarget, "provider stream failed", {"event", "provider.stream.failed"},
              {"session_id", id.session_id}, {"prompt_id", id.prompt_id}, {"subagent_handle", id.subagent_handle},
              {"model", id.model}, {"provider", id.provider}, {"phase", "stream_chunk"},
              {"duration_ms", whole_millis(clock.now() - inputs->attempt_start)}, {"chunk_count", acc.chunk_count},
              {"error", error.display()},
              {"source_detail", transport && transport->source_detail ? *transport->source_detail : std::string()});
  log_provider_error(*runner, error, "stream_chunk");

  if (transport && content_received(acc)) {
    // With its cause (the reset or the time-out), which the display text alone may leave out.
    if (transport->kind == core::TransportKind::timeout || transport->kind == core::TransportKind::stream_interrupted)
      retry.last_stream_interruption =
          error.display() + (transport->source_detail ? " (" + *transport->source_detail + ")" : std::string());
    if (transport->kind == core::TransportKind::timeout) co_return transport_timeout_as_idle(*runner, inputs);
    if (transport->kind == core::TransportKind::stream_interrupted) co_return co_await salvage_interrupted(runner, inputs);
  }

  if (!content_received(acc)) {
    switch (co_await run_stream_capacity_recovery(runner, error, &retry, inputs->capacity, kMidStreamCapacityTexts)) {
      case CapacityRecoveryStep::not_applicable:
        break;
      case CapacityRecoveryStep::no_app_state:
        co_return terminal(*runner, std::move(error), inputs);
      case CapacityRecoveryStep::failed_to_start:
        co_return compaction_terminal(*runner, std::move(error), inputs);
      case CapacityRecoveryStep::spent:
        co_return compaction_terminal(*runner, inputs->capacity.give_up_error(), inputs);
      case CapacityRecoveryStep::retry:
        co_return StreamConsumeOutcome{StreamConsumeOutcome::Retry{}};
    }
    if (inputs->http_400_diagnostics && is_http_400_class(error)) {
      const Http400Diagnostics describe = std::exchange(inputs->http_400_diagnostics, {});
      co_await describe(error);
    }
    if (take_forced_tool_choice_backstop(*runner, error, &retry, kConsumeTarget, "stream_chunk", kMidStreamBackstopText))
      co_return StreamConsumeOutcome{StreamConsumeOutcome::Retry{}};
  }

  const bool zero_output = !content_received(acc) && acc.usage_count == 0;
  if (zero_output) {
    if (co_await run_auth_recovery(runner, error, &retry, "stream_chunk", inputs->rebuild_hooks)) co_return StreamConsumeOutcome{StreamConsumeOutcome::Retry{}};
  }

  turn_runner::record_provider_cooldown_from_error(*runner, error);
  const bool rate_limit_ladder = is_rate_limit_ladder_error(error);
  std::uint32_t& ladder = rate_limit_ladder ? retry.rate_limit_retries : retry.transient_retries;
  const rt::Duration elapsed = clock.now() - inputs->attempt_start;
  const bool reasoning_only = content_received(acc) && acc.only_provider_private_content();
  const bool visible = content_received(acc) && !reasoning_only;
  const RetryVetoPolicy& veto = inputs->timing.retry_veto;
  if (retry_veto_active(veto, error, elapsed)) {
    if (visible) co_return terminal(*runner, std::move(error), inputs);
    std::vector<base::log::Field> fields = {{"event", "provider.retry.vetoed"}, {"session_id", id.session_id},
                                            {"prompt_id", id.prompt_id},        {"error", error.display()},
                                            {"elapsed_ms", whole_millis(elapsed)}};
    if (veto.exempts_fast_failures)
      fields.emplace_back("fast_failure_threshold_ms", static_cast<std::uint64_t>(veto.fast_failure_threshold.count()) * 1000);
    fields.emplace_back("veto_reason", veto.veto_reason(elapsed));
    base::log::emit(base::log::Level::info, kConsumeTarget,
                    "mid-stream retry vetoed by request timing policy (retry_before_first_chunk=false)", fields);
  }
  if (visible) co_return terminal(*runner, std::move(error), inputs);
  if (std::holds_alternative<core::ProviderError::RateLimited>(error.v) && has_rate_limit_failover_target(*runner))
    co_return terminal(*runner, std::move(error), inputs, TerminalRecovery::RateLimitedFailover);

  const config::Environment& env = runner_environment(*runner);
  const std::optional<RetryDelay> decision =
      provider_retry_decision(error, static_cast<std::uint64_t>(ladder) + 1, retry, inputs->retry_config, veto, elapsed,
                              resolve_rate_limit_window_secs(env), clock.now(), *inputs->random);
  if (!decision) co_return terminal(*runner, std::move(error), inputs);

  if (reasoning_only) {
    OW_LOG_INFO(kConsumeTarget,
                "mid-stream transient error after reasoning-only content; discarding incomplete reasoning blocks and "
                "retrying",
                {"event", "provider.retry.reasoning_only"}, {"prompt_id", id.prompt_id},
                {"block_count", acc.block_start_count}, {"error_type", error_kind_name(error)},
                {"error", error.display()});
  }
  std::optional<TurnResult> ended =
      co_await back_off_before_retry(runner, &retry, rate_limit_ladder, *decision, &error, kConsumeTarget,
                                     "retrying provider call after mid-stream transient error");
  if (ended) co_return finished(std::move(*ended));
  if (reasoning_only) co_await stream_detail::close_open_blocks(runner, &acc.open_blocks);
  co_return StreamConsumeOutcome{StreamConsumeOutcome::Retry{}};
}

}  // namespace ow::daemon::agent_loop::stream_detail

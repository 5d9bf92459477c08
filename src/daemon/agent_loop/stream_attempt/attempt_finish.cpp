// The second phase of a provider attempt: the stream consumed, and what the attempt became.
#include <limits>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/stream_attempt/attempt_outcome.hpp"
#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/stream_attempt/stall_backoff.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/stream_consumer/route_activation.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::stream_attempt";
constexpr std::uint32_t kMaxConsecutiveIdleStalls = 5;
constexpr std::uint32_t kDefaultEmptyStreamFailoverThreshold = 3;
constexpr std::string_view kReasoningGiveUpLabel = "reasoning-loop give-up notification";

using turn_runner::TurnRunner;
using C = LoopControl;

std::uint64_t whole_millis(rt::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

template <class T>
void saturating_increment(T& n) {
  if (n != std::numeric_limits<T>::max()) ++n;
}

PhaseResult restart() { return LoopControl{C::Restart{}}; }
PhaseResult returned(TurnResult result) { return LoopControl{C::Return{std::move(result)}}; }

// The span fields a finished result implies, for results that do not come from the consumer.
void record_finished_result(turn_runner::TurnSpanRecord& span, const TurnResult& result) {
  if (!result) {
    if (std::holds_alternative<TurnError::Shutdown>(result.error().value)) {
      span.record("ostrawind.operation.shutdown", true);
    } else {
      record_span_error(span, "provider_error");
    }
  } else if (result->cancelled) {
    span.record("ostrawind.operation.cancelled", true);
  }
}

const config::DaemonConfig* daemon_config(const TurnRunner& runner) {
  if (runner.session.config && runner.session.config->config.daemon) return &*runner.session.config->config.daemon;
  return nullptr;
}

// The attempt's settled state that the ending paths share.
struct Settling {
  std::shared_ptr<TurnRunner> runner;
  TurnLoopFrame* frame;
  StartedProviderStream* started;
  StreamAccumulators* accumulators;
};

rt::Task<PhaseResult> settle_terminal(Settling s, TerminalAttempt attempt) {
  auto settled = co_await terminal_attempt_result(s.runner, std::move(attempt));
  close_chat_span(*s.runner, std::move(s.started->chat_span));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  if (auto* fallback = std::get_if<TerminalDisposition::Fallback>(&settled->value))
    co_return returned(TurnResult(fallback->success));
  if (std::get<TerminalDisposition::Switched>(settled->value).rate_limited) {
    s.frame->retry.reset_for_rate_limit_advance();
  } else {
    s.frame->retry.reset_retaining_recovery_ladders();
  }
  co_return restart();
}

// More stalls than the harness tolerates, or a stall it may not retry: a terminal attempt, so a
// model group could move on instead of ending the turn.
rt::Task<PhaseResult> give_up(Settling s, std::string message,
                              core::TransportKind kind = core::TransportKind::timeout) {
  core::ProviderError error{core::ProviderError::Transport{std::move(message), kind, std::nullopt}};
  TurnResult fallback = model_error_result(*s.runner, TurnResult(std::unexpect, TurnError::provider(error)));
  TerminalAttempt attempt = terminal_attempt_with_result(*s.runner, std::move(error), core::RouteFailureOrigin::Provider,
                                                         TerminalRecovery::RetriesExhausted, std::move(fallback));
  record_span_error(s.started->chat_span, "timeout");
  co_return co_await settle_terminal(s, std::move(attempt));
}

rt::Task<PhaseResult> retry_after_idle_stall(Settling s) {
  StreamRetryState& retry = s.frame->retry;
  s.runner->attempt.last_usage->set(std::nullopt);
  retry.first_usage_checked = false;
  retry.overhead_calibration = 0;
  const LoopDuration wait = idle_stall_backoff(retry.consecutive_idle_timeouts, s.frame->stall_backoff_base_ms,
                                               s.frame->retry_config.max_computed_delay_ms, *s.frame->random);
  const BackoffEnd end = co_await stall_backoff_wait(wait, s.runner, retry.consecutive_idle_timeouts);
  if (end == BackoffEnd::cancelled) {
    TurnResult cancelled = co_await user_cancel_result(s.runner);
    record_finished_result(s.started->chat_span, cancelled);
    close_chat_span(*s.runner, std::move(s.started->chat_span));
    co_return returned(std::move(cancelled));
  }
  if (end == BackoffEnd::shut_down) {
    TurnResult ended = co_await finish_turn_with_outcome(s.runner);
    record_finished_result(s.started->chat_span, ended);
    close_chat_span(*s.runner, std::move(s.started->chat_span));
    co_return returned(std::move(ended));
  }
  retry.give_back_iteration();
  record_span_error(s.started->chat_span, "timeout");
  close_chat_span(*s.runner, std::move(s.started->chat_span));
  co_return restart();
}

void log_normal_end(const TurnRunner& runner, const StreamAccumulators& acc, rt::Instant attempt_start) {
  std::vector<base::log::Field> fields = {
      {"event", "provider.stream.completed"},
      {"session_id", runner.identity.session_id.as_str()},
      {"prompt_id", runner.identity.prompt_id.to_string()},
      {"subagent_handle", runner.identity.subagent_handle.value_or("")},
      {"model", runner.model.model.name},
      {"provider", runner.model.model.provider},
      {"duration_ms", whole_millis(rt::current_clock().now() - attempt_start)},
      {"chunk_count", acc.chunk_count},
      {"block_start_count", acc.block_start_count},
      {"delta_count", acc.delta_count},
      {"usage_chunk_count", acc.usage_count}};
  if (const std::optional<usage::UsageSnapshot> usage = turn_runner_impl::last_usage_snapshot(runner)) {
    fields.emplace_back("usage_input_tokens", usage->input_tokens);
    fields.emplace_back("usage_output_tokens", usage->output_tokens);
    fields.emplace_back("usage_cache_read_tokens", usage->cache_read_input_tokens.value_or(0));
    const std::uint32_t cached = usage->cache_read_input_tokens.value_or(0);
    const std::uint32_t non_cached =
        usage->cache_read_input_tokens ? (usage->input_tokens > cached ? usage->input_tokens - cached : 0)
                                       : usage->input_tokens;
    fields.emplace_back("usage_non_cached_input_tokens", non_cached);
  }
  base::log::emit(base::log::Level::info, kTarget, "provider stream completed", fields);
}

bool is_empty_stream(const StreamAccumulators& acc) {
  const usage::UsageSnapshot& usage = acc.usage;
  return acc.chunk_count == 0 && usage.input_tokens == 0 && usage.output_tokens == 0 &&
         usage.cache_creation_input_tokens.value_or(0) == 0 && usage.cache_read_input_tokens.value_or(0) == 0;
}

// After a failed activation: the route the empty-stream advance replaced, durably, unless the
// slot moved on since.
rt::Task<void> restore_empty_stream_route(const std::shared_ptr<TurnRunner>& runner, const model_routing::RouteSlot& slot,
                                          const model_routing::RouteStateV1& previous,
                                          const core::SelectionRoutingSnapshotV1& written) {
  const bool still_ours = slot->with([&](const std::optional<model_routing::RouteStateV1>& current) {
    return current && current->snapshot_ref() == written;
  });
  if (!still_ours) {
    OW_LOG_WARN(kTarget,
                "skipped empty-stream route rollback: the shared slot moved to a concurrent writer's advance or the "
                "activation recheck's skip-advance");
    co_return;
  }
  std::vector<core::Message> record;
  record.push_back(core::Message{core::Message::ModelRoutingV1{previous.snapshot(), base::now_utc()}});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(record));
  if (!persisted)
    OW_LOG_ERROR(kTarget, "failed to persist empty-stream route rollback", {"rollback_error", persisted.error().display()});
  const bool restored = slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    if (!current || current->snapshot_ref() != written) return false;
    current = previous;
    return true;
  });
  if (!restored)
    OW_LOG_WARN(kTarget, "skipped empty-stream route restore: the shared slot moved while the rollback record appended");
}

// The streak of empty streams on one model; at the threshold a model-group route moves past
// its candidate, durably, and the next attempt runs on the new one. An error ends the attempt.
rt::Task<std::optional<TurnError>> count_empty_stream(std::shared_ptr<TurnRunner> runner, const StreamAccumulators& acc,
                                                      StreamRetryState& retry) {
  if (!is_empty_stream(acc)) {
    retry.reset_empty_stream_streak();
    co_return std::nullopt;
  }
  const config::DaemonConfig* daemon = daemon_config(*runner);
  const std::uint32_t threshold = daemon && daemon->empty_stream_failover_threshold
                                      ? *daemon->empty_stream_failover_threshold
                                      : kDefaultEmptyStreamFailoverThreshold;
  if (threshold == 0) co_return std::nullopt;
  if (retry.empty_stream_model == runner->model.model.name) {
    saturating_increment(retry.empty_stream_streak);
  } else {
    retry.empty_stream_model = runner->model.model.name;
    retry.empty_stream_streak = 1;
  }
  if (retry.empty_stream_streak < threshold) co_return std::nullopt;
  retry.empty_stream_streak = 0;
  const model_routing::RouteSlot slot = runner->model_route_state();
  if (!slot) co_return std::nullopt;
  std::optional<model_routing::RouteStateV1> previous;
  std::optional<core::SelectionRoutingSnapshotV1> written;
  slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
    if (!current || current->snapshot_ref().route.current_position >= current->snapshot_ref().route.candidates.size())
      return;
    model_routing::RouteStateV1 before = *current;
    const auto advanced = current->advance_after_empty_stream_streak(current->snapshot_ref().current());
    if (!advanced || advanced->kind != model_routing::RouteAdvanceOutcome::Kind::advanced) return;
    previous = std::move(before);
    written = current->snapshot();
  });
  if (!written) co_return std::nullopt;
  auto advanced = model_routing::RouteStateV1::make(*written);
  if (!advanced) co_return TurnError::event_dispatch_failed();

  std::vector<core::Message> record;
  record.push_back(core::Message{core::Message::ModelRoutingV1{*written, base::now_utc()}});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(record));
  if (!persisted) {
    const bool skipped = slot->with([&](std::optional<model_routing::RouteStateV1>& current) {
      auto rollback = model_routing::rollback_route_slot(current, *advanced, previous);
      current = std::move(rollback.value);
      return rollback.skipped;
    });
    if (skipped)
      OW_LOG_WARN(kTarget, "skipped empty-stream route rollback: the shared slot holds a concurrent writer's advance");
    OW_LOG_ERROR(kTarget, "failed to persist empty-stream route transition", {"error", persisted.error().display()});
    co_return TurnError::event_dispatch_failed();
  }
  auto activated = co_await activate_route_candidate(runner, std::move(*advanced));
  if (!activated) {
    co_await restore_empty_stream_route(runner, slot, *previous, *written);
    co_return std::move(activated.error());
  }
  OW_LOG_WARN(kTarget, "empty-stream streak reached its threshold; the model route moved to its next candidate",
              {"session_id", runner->identity.session_id.as_str()},
              {"prompt_id", runner->identity.prompt_id.to_string()}, {"model", runner->model.model.name},
              {"threshold", threshold});
  co_return std::nullopt;
}

rt::Task<PhaseResult> complete(Settling s) {
  close_chat_span(*s.runner, std::move(s.started->chat_span));
  StreamAccumulators& acc = *s.accumulators;
  if (!acc.salvaged) co_return LoopControl{C::Continue{}};
  // A salvaged stream was cut by its transport: the next attempt waits as after a stall.
  // Restarted at once, a provider that drops every connection was asked again many times a
  // second until the stall budget ran out.
  if (const std::uint32_t stalls = s.frame->retry.consecutive_idle_timeouts; stalls > 0) {
    const LoopDuration wait = idle_stall_backoff(stalls, s.frame->stall_backoff_base_ms,
                                                 s.frame->retry_config.max_computed_delay_ms, *s.frame->random);
    std::optional<std::string> interruption = s.frame->retry.last_stream_interruption;
    const BackoffEnd end = co_await stall_backoff_wait(wait, s.runner, stalls, std::move(interruption));
    if (end == BackoffEnd::cancelled) {
      TurnResult cancelled = co_await user_cancel_result(s.runner);
      co_return returned(std::move(cancelled));
    }
    if (end == BackoffEnd::shut_down) {
      TurnResult ended = co_await finish_turn_with_outcome(s.runner);
      co_return returned(std::move(ended));
    }
  }
  // The persisted partial message and its cancelled tool results already continue the
  // conversation; a text-only salvage asks the model to go on.
  if (acc.salvaged_had_tool_use) co_return restart();
  core::Message continuation{core::Message::User{turn_runner_impl::text_policy::stream_lifetime_continuation_text(),
                                                 core::PromptId::new_v7(), core::MessageUserKind::human,
                                                 base::now_utc()}};
  auto appended = co_await turn_runner_impl::append_message(s.runner, std::move(continuation));
  if (!appended) {
    core::ProviderError error{core::ProviderError::Transport{
        "failed to persist stream-salvage continuation message: " + appended.error().display(),
        core::TransportKind::other, std::nullopt}};
    core::DaemonEvent event(core::DaemonEvent::ModelError{s.runner->identity.prompt_id, error,
                                                          s.runner->identity.subagent_handle});
    (void)co_await turn_runner_impl::send_event(s.runner, std::move(event));
    co_return returned(model_error_result(*s.runner, TurnResult(std::unexpect, TurnError::provider(std::move(error)))));
  }
  OW_LOG_WARN(kTarget, "text-only salvage; injected continuation prompt", {"event", "provider.stream.salvage_continuation"},
              {"session_id", s.runner->identity.session_id.as_str()},
              {"prompt_id", s.runner->identity.prompt_id.to_string()},
              {"subagent_handle", s.runner->identity.subagent_handle.value_or("")});
  co_return restart();
}

rt::Task<PhaseResult> on_completed(Settling s) {
  StreamAccumulators& acc = *s.accumulators;
  StreamRetryState& retry = s.frame->retry;
  if (acc.refusal_seen || acc.lifetime_truncated) co_return co_await complete(s);
  if (acc.salvaged) {
    if (acc.idle_stalled && retry.consecutive_idle_timeouts > kMaxConsecutiveIdleStalls) {
      // Named by what cut the streams (a reset connection is not a time-out).
      std::string message = "provider stream interrupted after " + std::to_string(retry.consecutive_idle_timeouts) +
                            " consecutive salvage recoveries";
      if (retry.last_stream_interruption) message += "; the last: " + *retry.last_stream_interruption;
      co_return co_await give_up(s, std::move(message), core::TransportKind::stream_interrupted);
    }
    co_return co_await complete(s);
  }
  if (acc.idle_stalled) {
    if (retry.consecutive_idle_timeouts > kMaxConsecutiveIdleStalls) {
      std::string message =
          "provider stream idle timeout after " + std::to_string(retry.consecutive_idle_timeouts) + " consecutive stalls";
      co_return co_await give_up(s, std::move(message));
    }
    if (acc.block_start_count > 0 || acc.delta_count > 0) co_return co_await complete(s);
    if (s.started->timing.retry_veto.vetoes_stream_start_retries) {
      std::string message =
          "provider stream idle timeout with zero content; retry vetoed by timing policy "
          "(retry_before_first_chunk=false)";
      co_return co_await give_up(s, std::move(message));
    }
    co_return co_await retry_after_idle_stall(s);
  }
  log_normal_end(*s.runner, acc, s.started->attempt_started_at);
  if (std::optional<TurnError> moved = co_await count_empty_stream(s.runner, acc, retry)) {
    record_span_error(s.started->chat_span, "provider_error");
    close_chat_span(*s.runner, std::move(s.started->chat_span));
    co_return std::unexpected(std::move(*moved));
  }
  if (acc.chunk_count == 0) {
    OW_LOG_WARN(kTarget, "provider stream completed with zero chunks \u2014 possible silent abort or empty response",
                {"event", "provider.stream.zero_chunk_completion"},
                {"session_id", s.runner->identity.session_id.as_str()},
                {"prompt_id", s.runner->identity.prompt_id.to_string()},
                {"subagent_handle", s.runner->identity.subagent_handle.value_or("")},
                {"model", s.runner->model.model.name}, {"provider", s.runner->model.model.provider},
                {"duration_ms", whole_millis(rt::current_clock().now() - s.started->attempt_started_at)});
  }
  retry.transient_retries = 0;
  retry.rate_limit_retries = 0;
  retry.consecutive_idle_timeouts = 0;
  retry.rate_limit_window_started_at.reset();
  co_return co_await complete(s);
}

// The last rung of the reasoning-loop ladder, taken at once: the main session gives up with a
// notification, a sub-agent fails with the harness-exhaustion error.
rt::Task<PhaseResult> on_reasoning_loop(Settling s, StreamConsumeOutcome::ReasoningLoop loop) {
  record_span_error(s.started->chat_span, "provider_error");
  close_chat_span(*s.runner, std::move(s.started->chat_span));
  StreamRetryState& retry = s.frame->retry;
  saturating_increment(retry.reasoning_nudges);
  saturating_increment(retry.reasoning_loop_detections);
  if (!s.runner->is_main_session()) {
    saturating_increment(retry.subagent_interrupt_rounds);
    HarnessExhaustionReason reason{HarnessExhaustionReason::ReasoningLoop{
        std::max(retry.reasoning_loop_detections, retry.subagent_interrupt_rounds), loop.consecutive_blocks}};
    core::DaemonEvent event(
        core::DaemonEvent::HarnessError{s.runner->identity.prompt_id, reason.display(), s.runner->identity.subagent_handle});
    OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(s.runner, std::move(event)));
    co_return std::unexpected(TurnError::harness_exhausted(std::move(reason)));
  }
  std::string text = turn_runner_impl::text_policy::reasoning_loop_give_up_text();
  std::string label(kReasoningGiveUpLabel);
  auto note = co_await turn_runner_impl::append_notification_message(s.runner, std::move(text), std::move(label));
  if (!note) {
    const core::ProviderError* error = note.error().provider_error();
    core::ProviderError failure = error ? *error : core::ProviderError{core::ProviderError::Other{"history", note.error().display()}};
    core::DaemonEvent event(core::DaemonEvent::ModelError{s.runner->identity.prompt_id, failure,
                                                          s.runner->identity.subagent_handle});
    (void)co_await turn_runner_impl::send_event(s.runner, std::move(event));
    co_return returned(model_error_result(*s.runner, TurnResult(std::unexpect, TurnError::provider(std::move(failure)))));
  }
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::emit_notification_message(s.runner, std::move(*note)));
  OW_CO_TRY(std::ignore, co_await turn_runner_impl::record_completed_turn_usage(s.runner));
  co_return returned(turn_succeeded(false));
}

void record_attempt(const TurnRunner& runner, const StartedProviderStream& started, StreamAccumulators& acc,
                    const StreamConsumeOutcome& outcome) {
  if (runner.health.flex_breaker) {
    const core::ProviderError* failure = nullptr;
    if (const auto* finished = std::get_if<StreamConsumeOutcome::Finished>(&outcome.value);
        finished && !finished->result) {
      failure = finished->result.error().provider_error();
    }
    runner.health.flex_breaker->with([&](provider_health::FlexCircuitBreaker& breaker) {
      provider_health::record_flex_attempt(breaker, runner.model.model.provider, started.flex.used, failure);
    });
  }
  record_attempt_inference_outcome(runner, acc, std::holds_alternative<StreamConsumeOutcome::Completed>(outcome.value),
                                   started.resolved_selection);
}

void record_usage(const TurnRunner& runner, turn_runner::TurnSpanRecord& span, const StreamAccumulators& acc) {
  const usage::UsageSnapshot& usage = acc.usage;
  span.record("gen_ai.usage.input_tokens", std::uint64_t{usage.input_tokens});
  span.record("gen_ai.usage.output_tokens", std::uint64_t{usage.output_tokens});
  span.record("gen_ai.usage.cache_creation.input_tokens", std::uint64_t{usage.cache_creation_input_tokens.value_or(0)});
  span.record("gen_ai.usage.cache_read.input_tokens", std::uint64_t{usage.cache_read_input_tokens.value_or(0)});
  OW_LOG_INFO(kTarget, "provider attempt completed with per-request usage", {"event", "provider.attempt.usage"},
              {"session_id", runner.identity.session_id.as_str()}, {"prompt_id", runner.identity.prompt_id.to_string()},
              {"model", runner.model.model.name}, {"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens});
}

// The attempt's end for the warming supervisor, then, for a served response, its request to
// replay. A stall, a salvage or any failure hands nothing over: the last served shape stays.
void end_warm_attempt(TurnRunner& runner, const StreamAccumulators& acc, const StreamConsumeOutcome& outcome) {
  if (!runner.attempt.warm_attempt) return;
  const bool served = std::holds_alternative<StreamConsumeOutcome::Completed>(outcome.value) && !acc.salvaged &&
                      !acc.idle_stalled && !acc.lifetime_truncated;
  runner.attempt.warm_attempt->end(served ? runner.model.provider : nullptr);
  runner.attempt.warm_attempt.reset();
}

}  // namespace

rt::Task<PhaseResult> consume_provider_attempt(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame,
                                               StartedProviderStream* started, StreamAccumulators* accumulators) {
  StreamConsumeInputs inputs;
  inputs.attempt_start = started->attempt_started_at;
  inputs.timing = started->timing;
  inputs.accumulators = accumulators;
  inputs.retry = &frame->retry;
  inputs.retry_config = frame->retry_config;
  inputs.random = frame->random.get();
  inputs.cancel = started->cancel;
  inputs.capacity = started->capacity;
  inputs.http_400_diagnostics = started->http_400_diagnostics;
  inputs.autopsy = started->autopsy;
  StreamConsumeOutcome outcome = co_await consume_provider_stream(runner, std::move(started->stream), std::move(inputs));
  end_warm_attempt(*runner, *accumulators, outcome);

  record_attempt(*runner, *started, *accumulators, outcome);
  record_usage(*runner, started->chat_span, *accumulators);
  Settling s{runner, frame, started, accumulators};
  turn_runner::TurnSpanRecord& span = started->chat_span;
  using O = StreamConsumeOutcome;
  if (std::holds_alternative<O::Completed>(outcome.value)) co_return co_await on_completed(s);
  if (std::holds_alternative<O::Retry>(outcome.value)) {
    record_span_error(span, "provider_error");
    close_chat_span(*runner, std::move(span));
    co_return restart();
  }
  if (std::holds_alternative<O::Cancelled>(outcome.value)) {
    span.record("ostrawind.operation.cancelled", true);
    close_chat_span(*runner, std::move(span));
    TurnResult cancelled = co_await user_cancel_result(runner);
    co_return returned(std::move(cancelled));
  }
  if (std::holds_alternative<O::Shutdown>(outcome.value)) {
    span.record("ostrawind.operation.shutdown", true);
    close_chat_span(*runner, std::move(span));
    TurnResult ended = co_await finish_turn_with_outcome(runner);
    co_return returned(std::move(ended));
  }
  if (auto* loop = std::get_if<O::ReasoningLoop>(&outcome.value)) co_return co_await on_reasoning_loop(s, *loop);
  if (auto* failed = std::get_if<O::ProviderError>(&outcome.value)) {
    record_span_error(span, "provider_error");
    co_return co_await settle_terminal(s, std::move(failed->attempt));
  }
  record_span_error(span, "provider_error");
  close_chat_span(*runner, std::move(span));
  co_return returned(std::move(std::get<O::Finished>(outcome.value).result));
}

}  // namespace ow::daemon::agent_loop

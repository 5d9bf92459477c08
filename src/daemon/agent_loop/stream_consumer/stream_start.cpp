#include "daemon/agent_loop/stream_consumer/stream_start.hpp"

#include <chrono>

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/stream_consumer/auth_recovery.hpp"
#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/turn_runner/turn_policy.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kStreamStartTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_start";

std::uint64_t whole_millis(rt::Duration d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

StreamStartDisposition switch_candidate(const turn_runner::TurnRunner& runner, core::ProviderError error) {
  const bool rate_limited = std::holds_alternative<core::ProviderError::RateLimited>(error.v);
  const TerminalRecovery recovery = rate_limited ? TerminalRecovery::NotEligible : TerminalRecovery::RetriesExhausted;
  return {StreamStartDisposition::SwitchCandidate{
      terminal_attempt(runner, std::move(error), core::RouteFailureOrigin::Provider, recovery)}};
}

// Ends the turn with the error, published best effort as model_error.
rt::Task<StreamStartDisposition> finish_with(std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error) {
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, error, runner->identity.subagent_handle});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  TurnResult ended = model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(std::move(error))));
  co_return StreamStartDisposition{StreamStartDisposition::Finish{std::move(ended)}};
}

}  // namespace

rt::Task<CapacityRecoveryStep> run_stream_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            const core::ProviderError& error, StreamRetryState* retry,
                                                            const StreamCapacityRecovery& capacity,
                                                            CapacityRecoveryTexts texts) {
  using Step = CapacityRecoveryStep;
  if (!std::holds_alternative<core::ProviderError::ContextTooLarge>(error.v) || !runner->is_main_session() || !capacity)
    co_return Step::not_applicable;
  if (retry->stream_compaction_tried) co_return retry->capacity_recovery_attempts_used == 0 ? Step::not_applicable : Step::spent;
  const std::string prompt = runner->identity.prompt_id.to_string();
  base::log::emit(base::log::Level::info, kStreamStartTarget, texts.attempting);
  if (!runner->session.app) co_return Step::no_app_state;
  retry->stream_compaction_tried = true;
  if (!co_await capacity.compact()) {
    OW_LOG_WARN(kStreamStartTarget, "capacity recovery compaction failed to start", {"start_error", error.display()});
    co_return Step::failed_to_start;
  }
  if (retry->iteration > 0) --retry->iteration;
  if (retry->try_rearm_stream_compaction(capacity.estimate_under_threshold())) {
    // The re-arm is the only way to a further recovery compaction in this turn.
    retry->capacity_recovery_attempted = false;
    OW_LOG_DEBUG(kStreamStartTarget, texts.rearmed, {"prompt_id", prompt},
                 {"remaining_rearm_budget", retry->stream_compaction_rearm_budget});
  }
  co_return Step::retry;
}

bool take_forced_tool_choice_backstop(const turn_runner::TurnRunner& runner, const core::ProviderError& error,
                                      StreamRetryState* retry, std::string_view target, std::string_view phase,
                                      std::string_view message) {
  if (!retry->attempt_forces_tool || retry->forced_tool_choice_backstop_used || !is_http_400_class(error)) return false;
  OW_LOG_WARN(target, message, {"event", "forced_tool_choice.runtime_backstop"},
              {"session_id", runner.identity.session_id.as_str()}, {"prompt_id", runner.identity.prompt_id.to_string()},
              {"subagent_handle", runner.identity.subagent_handle.value_or("")}, {"phase", phase},
              {"outgoing_attempt_forced", true});
  retry->forced_tool_choice_backstop_used = true;
  if (retry->iteration > 0) --retry->iteration;
  return true;
}

rt::Task<StreamStartDisposition> handle_stream_start_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           core::ProviderError error, StreamStartFailureContext ctx) {
  rt::Clock& clock = rt::current_clock();
  const std::string prompt = runner->identity.prompt_id.to_string();
  const std::string subagent = runner->identity.subagent_handle.value_or("");
  OW_LOG_WARN(kStreamStartTarget, "provider stream failed", {"event", "provider.stream.failed"},
              {"session_id", runner->identity.session_id.as_str()}, {"prompt_id", prompt}, {"subagent_handle", subagent},
              {"model", runner->model.model.provider_name}, {"provider", runner->model.model.provider},
              {"phase", "stream_start"}, {"duration_ms", whole_millis(clock.now() - ctx.attempt_start)},
              {"error", error.display()});
  log_provider_error(*runner, error, "stream_start");

  if (is_native_portable_conversion_required(error)) {
    const bool convertible = runner->is_main_session() && runner->session.app && ctx.portable;
    PortableConversionRecovery converted;
    if (convertible) converted = co_await ctx.portable();
    if (converted.kind == PortableConversionRecovery::Kind::converted) {
      if (ctx.retry->iteration > 0) --ctx.retry->iteration;
      co_return StreamStartDisposition{StreamStartDisposition::Retry{}};
    }
    if (converted.kind == PortableConversionRecovery::Kind::failed) {
      // Named first: a braced temporary inside a co_await is destroyed twice by gcc 12.
      core::ProviderError conversion_error{
          core::ProviderError::Other{std::move(converted.code), std::move(converted.message)}};
      co_return co_await finish_with(runner, std::move(conversion_error));
    }
    co_return co_await finish_with(runner, std::move(error));
  }

  switch (co_await run_stream_capacity_recovery(runner, error, ctx.retry, ctx.capacity, kStreamStartCapacityTexts)) {
    case CapacityRecoveryStep::not_applicable:
      break;
    case CapacityRecoveryStep::no_app_state:
      co_return switch_candidate(*runner, std::move(error));
    case CapacityRecoveryStep::failed_to_start:
      co_return co_await finish_with(runner, std::move(error));
    case CapacityRecoveryStep::spent: {
      core::ProviderError refusal = ctx.capacity.give_up_error();
      TurnResult fallback(std::unexpect, TurnError::provider(refusal));
      co_return StreamStartDisposition{StreamStartDisposition::SwitchCandidate{terminal_attempt_with_result(
          *runner, std::move(refusal), core::RouteFailureOrigin::Compaction, TerminalRecovery::NotEligible,
          std::move(fallback))}};
    }
    case CapacityRecoveryStep::retry:
      co_return StreamStartDisposition{StreamStartDisposition::Retry{}};
  }

  if (co_await run_auth_recovery(runner, error, ctx.retry, "stream_start", ctx.rebuild_hooks))
    co_return StreamStartDisposition{StreamStartDisposition::Retry{}};

  if (take_forced_tool_choice_backstop(*runner, error, ctx.retry, kStreamStartTarget, "stream_start",
                                       kStreamStartBackstopText)) {
    co_return StreamStartDisposition{StreamStartDisposition::Retry{}};
  }

  turn_runner::record_provider_cooldown_from_error(*runner, error);

  // A rate limit on a model group goes to the next candidate at once, without a back-off wait.
  if (std::holds_alternative<core::ProviderError::RateLimited>(error.v) && has_rate_limit_failover_target(*runner)) {
    co_return StreamStartDisposition{StreamStartDisposition::SwitchCandidate{terminal_attempt(
        *runner, std::move(error), core::RouteFailureOrigin::Provider, TerminalRecovery::RateLimitedFailover)}};
  }

  StreamRetryState& retry = *ctx.retry;
  const bool rate_limit_ladder = is_rate_limit_ladder_error(error);
  std::uint32_t& ladder = rate_limit_ladder ? retry.rate_limit_retries : retry.transient_retries;
  const std::uint64_t attempt = static_cast<std::uint64_t>(ladder) + 1;
  const rt::Duration elapsed = clock.now() - ctx.attempt_start;
  const config::Environment& env = runner_environment(*runner);
  const std::uint64_t window = resolve_rate_limit_window_secs(env);
  if (retry_veto_active(ctx.veto, error, elapsed)) {
    std::vector<base::log::Field> fields = {
        {"event", "provider.retry.vetoed"}, {"session_id", runner->identity.session_id.as_str()},
        {"prompt_id", prompt},              {"error", error.display()},
        {"elapsed_ms", whole_millis(elapsed)}};
    if (ctx.veto.exempts_fast_failures)
      fields.emplace_back("fast_failure_threshold_ms",
                          static_cast<std::uint64_t>(ctx.veto.fast_failure_threshold.count()) * 1000);
    fields.emplace_back("veto_reason", ctx.veto.veto_reason(elapsed));
    base::log::emit(base::log::Level::info, kStreamStartTarget,
                    "retry vetoed by request timing policy (retry_before_first_chunk=false)", fields);
    co_return switch_candidate(*runner, std::move(error));
  }
  const std::optional<RetryDelay> decision = provider_retry_decision(
      error, attempt, retry, ctx.retry_config, ctx.veto, elapsed, window, clock.now(), *ctx.random);
  if (!decision) co_return switch_candidate(*runner, std::move(error));

  std::optional<TurnResult> ended = co_await back_off_before_retry(runner, &retry, rate_limit_ladder, *decision, &error,
                                                                   kStreamStartTarget, "retrying provider call after transient error");
  if (ended) co_return StreamStartDisposition{StreamStartDisposition::Finish{std::move(*ended)}};
  co_return StreamStartDisposition{StreamStartDisposition::Retry{}};
}

}  // namespace ow::daemon::agent_loop

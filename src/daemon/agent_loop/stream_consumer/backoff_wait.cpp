#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agent_loop/stream_consumer/stream_errors.hpp"
#include "daemon/agent_loop/stream_consumer/terminal_attempt.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::agent_loop {

rt::Task<BackoffEnd> wait_cancel_shutdown_or_sleep(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   rt::Duration sleep) {
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = runner->signals.turn_cancel;
  std::optional<rt::watch::Receiver<bool>> shutdown = runner->signals.shutdown;
  rt::Clock& clock = rt::current_clock();
  const rt::Instant until = rt::saturating_deadline(clock.now(), sleep);
  WatchChange<std::uint64_t> on_cancel{cancel ? &*cancel : nullptr, true};
  WatchChange<bool> on_shutdown{shutdown ? &*shutdown : nullptr, true};
  rt::Deadline timer = rt::on_deadline(clock, until);
  auto won = co_await rt::select_biased(on_cancel, on_shutdown, timer);
  if (won.index() == 0) co_return BackoffEnd::cancelled;
  if (won.index() == 1) co_return BackoffEnd::shut_down;
  co_return BackoffEnd::elapsed;
}

rt::Task<BackoffEnd> announce_and_wait(std::shared_ptr<turn_runner::TurnRunner> runner, BackoffAnnouncement a,
                                       rt::Duration sleep) {
  core::DaemonEvent wait(core::DaemonEvent::RetryWait{runner->identity.prompt_id, a.attempt, a.max_retries, a.delay_ms,
                                                      a.error_summary, a.error_type, runner->identity.subagent_handle});
  // Published before the event goes out, so a client that reads the state on seeing it finds the wait.
  turn_runner::publish_backoff_projection(*runner, a.attempt, a.max_retries, a.delay_ms, a.error_type, a.error_summary);
  turn_runner::BackoffProjectionClearer clearer = turn_runner::backoff_projection_clearer(*runner);
  (void)co_await turn_runner_impl::send_event(runner, std::move(wait));
  co_return co_await wait_cancel_shutdown_or_sleep(runner, sleep);
}

rt::Task<std::optional<TurnResult>> back_off_before_retry(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                          StreamRetryState* retry, bool rate_limit_ladder,
                                                          RetryDelay decision, const core::ProviderError* error,
                                                          std::string_view target, std::string_view message) {
  if (std::holds_alternative<core::ProviderError::RateLimited>(error->v)) {
    // A sweep that walked every candidate puts the route back on its first one before the wait.
    auto swept = co_await commit_rate_limit_sweep_completion(runner, *error);
    if (!swept) co_return std::optional<TurnResult>(TurnResult(std::unexpect, std::move(swept.error())));
    if (*swept == SweepCommit::NotPersisted)
      co_return std::optional<TurnResult>(
          model_error_result(*runner, TurnResult(std::unexpect, TurnError::provider(*error))));
  }
  mark_rate_limit_retry_accepted(*retry, rate_limit_ladder, rt::current_clock().now());
  std::uint32_t& ladder = rate_limit_ladder ? retry->rate_limit_retries : retry->transient_retries;
  if (ladder != std::numeric_limits<std::uint32_t>::max()) ++ladder;
  const std::uint64_t delay_ms = decision.delay.as_millis();
  OW_LOG_INFO(target, message, {"event", "provider.retry"}, {"attempt", ladder}, {"max_retries", decision.max_retries},
              {"delay_ms", delay_ms}, {"error", error->display()});
  BackoffAnnouncement announcement{ladder, decision.max_retries, delay_ms, std::string(error_kind_name(*error)),
                                   error_summary(*error)};
  const rt::Duration sleep =
      resolve_retry_sleep_duration(runner_environment(*runner), decision.delay).to_runtime();
  const BackoffEnd end = co_await announce_and_wait(runner, std::move(announcement), sleep);
  if (end == BackoffEnd::cancelled) {
    TurnResult cancelled = co_await user_cancel_result(runner);
    co_return std::optional<TurnResult>(std::move(cancelled));
  }
  if (end == BackoffEnd::shut_down) {
    TurnResult ended = co_await finish_turn_with_outcome(runner);
    co_return std::optional<TurnResult>(std::move(ended));
  }
  runner->attempt.last_usage->set(std::nullopt);
  retry->overhead_calibration = 0;
  retry->first_usage_checked = false;
  retry->give_back_iteration();
  co_return std::nullopt;
}

}  // namespace ow::daemon::agent_loop

#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"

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
  (void)co_await turn_runner_impl::send_event(runner, std::move(wait));
  turn_runner::publish_backoff_projection(*runner, a.attempt, a.max_retries, a.delay_ms, a.error_type, a.error_summary);
  turn_runner::BackoffProjectionClearer clearer = turn_runner::backoff_projection_clearer(*runner);
  co_return co_await wait_cancel_shutdown_or_sleep(runner, sleep);
}

}  // namespace ow::daemon::agent_loop

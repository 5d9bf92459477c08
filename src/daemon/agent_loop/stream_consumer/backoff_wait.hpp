// The wait before a provider request is tried again: announced to clients (a retry_wait event
// and the turn's back-off projection, cleared however the wait ends), then ended by the turn's
// cancellation, the daemon's shutdown or the sleep, looked at in that order on every wake-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

enum class BackoffEnd : std::uint8_t { elapsed, cancelled, shut_down };

struct BackoffAnnouncement {
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t delay_ms = 0;   // what clients are told
  std::string error_type;
  std::string error_summary;
};

// A watch fires when it changed since the runner last looked, or when its sender is gone.
rt::Task<BackoffEnd> wait_cancel_shutdown_or_sleep(std::shared_ptr<turn_runner::TurnRunner> runner, rt::Duration sleep);

// The retry_wait event (best effort) and the projection, then the wait for `sleep`.
rt::Task<BackoffEnd> announce_and_wait(std::shared_ptr<turn_runner::TurnRunner> runner, BackoffAnnouncement announcement,
                                       rt::Duration sleep);

// The retry that `decision` allows: counted on its ladder, logged under `target` as `message`,
// announced and waited for. A cancel or the shutdown during the wait ends the turn and gives its
// result; otherwise what the failed attempt measured is reset and its iteration given back.
rt::Task<std::optional<TurnResult>> back_off_before_retry(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                          StreamRetryState* retry, bool rate_limit_ladder,
                                                          RetryDelay decision, const core::ProviderError* error,
                                                          std::string_view target, std::string_view message);

}  // namespace ow::daemon::agent_loop

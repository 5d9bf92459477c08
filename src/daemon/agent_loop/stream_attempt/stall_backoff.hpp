// The wait before the provider is asked again after a stream that ended by idle stalls: an
// exponentially growing delay told to clients, which the turn's cancellation or the daemon's
// shutdown may end early.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_consumer/backoff_wait.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

#include <optional>
#include <string>

namespace ow::daemon::agent_loop {

inline constexpr std::uint32_t kIdleStallMaxAttempts = 6;

// `attempt`: the consecutive idle timeouts so far. `interruption`: the transport error that
// cut the stream, when that and not silence ended it (announced as "stream_interrupted").
rt::Task<BackoffEnd> stall_backoff_wait(LoopDuration delay, std::shared_ptr<turn_runner::TurnRunner> runner,
                                        std::uint32_t attempt, std::optional<std::string> interruption = std::nullopt);

}  // namespace ow::daemon::agent_loop

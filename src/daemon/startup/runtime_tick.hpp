// The runtime tick: while the async runtime keeps polling, a counter goes up every
// kRuntimeTickPeriod; the liveness watchdog, on threads of its own, reads it once per 10 s tick
// and calls a counter that stopped for three of them a stalled runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon {

// Twice per watchdog tick, so that one late tick never looks like a stall. A faster tick told the
// watchdog nothing more and woke an idle daemon ten times a second (the timer thread, then a
// worker).
inline constexpr std::chrono::seconds kRuntimeTickPeriod{5};

// The first tick counts at once; a late tick brings no burst of make-up ticks. Ends, without a
// log line, on a change of the shutdown signal or when its sender is gone.
rt::Task<void> runtime_tick(std::shared_ptr<std::atomic<std::uint64_t>> counter, rt::watch::Receiver<bool> shutdown,
                            std::chrono::milliseconds period = kRuntimeTickPeriod);

}  // namespace ow::daemon

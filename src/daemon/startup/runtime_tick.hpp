// The runtime tick: while the async runtime keeps polling, a counter goes up every 100 ms; the
// liveness watchdog, on threads of its own, reads a counter that stops as a stalled runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon {

// The first tick counts at once; a late tick brings no burst of make-up ticks. Ends, without a
// log line, on a change of the shutdown signal or when its sender is gone.
rt::Task<void> runtime_tick(std::shared_ptr<std::atomic<std::uint64_t>> counter, rt::watch::Receiver<bool> shutdown);

}  // namespace ow::daemon

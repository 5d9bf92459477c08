#include "daemon/startup/runtime_tick.hpp"

#include "rt/rt.hpp"

namespace ow::daemon {

rt::Task<void> runtime_tick(std::shared_ptr<std::atomic<std::uint64_t>> counter, rt::watch::Receiver<bool> shutdown,
                            std::chrono::milliseconds period) {
  rt::Interval interval(period, rt::MissedTickBehavior::delay);
  for (;;) {
    auto tick = interval.on_tick();
    auto stop = shutdown.on_changed();
    auto won = co_await rt::select_random(tick, stop);
    if (won.index() == 1) co_return;
    counter->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace ow::daemon

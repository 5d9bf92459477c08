#include "daemon/dispatch/dispatch_metrics.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::dispatch {

std::shared_ptr<DispatchMetrics> DispatchMetrics::shared() { return std::make_shared<DispatchMetrics>(); }

std::uint64_t SendWaitHistogram::record(std::chrono::nanoseconds wait) {
  // Whole seconds and the sub-second rest separately, so a wait of any length converts
  // without overflow before the bucket test.
  const std::int64_t count = wait.count() < 0 ? 0 : wait.count();
  const auto seconds = static_cast<std::uint64_t>(count / 1'000'000'000);
  const auto rest_us = static_cast<std::uint64_t>(count % 1'000'000'000) / 1000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const bool overflow = seconds > (kMax - rest_us) / 1'000'000;
  const std::uint64_t micros = overflow ? kMax : seconds * 1'000'000 + rest_us;
  std::atomic<std::uint64_t>* bucket = &gt_100ms;
  if (!overflow) {
    if (micros <= 1000) bucket = &le_1ms;
    else if (micros <= 10000) bucket = &le_10ms;
    else if (micros <= 100000) bucket = &le_100ms;
  }
  bucket->fetch_add(1, std::memory_order_relaxed);
  return micros;
}

MetricsSnapshot build_metrics_snapshot(DispatchMetrics& metrics, std::uint64_t& previous_dropped,
                                       const std::atomic<std::uint64_t>& dropped_total) {
  MetricsSnapshot s;
  s.send_wait_le_1ms = metrics.send_wait.le_1ms.exchange(0);
  s.send_wait_le_10ms = metrics.send_wait.le_10ms.exchange(0);
  s.send_wait_le_100ms = metrics.send_wait.le_100ms.exchange(0);
  s.send_wait_gt_100ms = metrics.send_wait.gt_100ms.exchange(0);
  s.events_broadcast = metrics.events_broadcast.exchange(0);
  s.lag_count = metrics.lag_count.exchange(0);
  const std::uint64_t total = dropped_total.load();
  s.dropped_lines = total > previous_dropped ? total - previous_dropped : 0;
  previous_dropped = total;
  return s;
}

rt::Task<void> run_dispatch_metrics_tick(MetricsTickInputs inputs) {
  rt::Interval interval(inputs.period);
  co_await interval.tick();  // the first tick is immediate
  std::uint64_t previous_dropped = 0;
  for (;;) {
    auto tick = interval.on_tick();
    auto stop = inputs.shutdown.on_changed();
    auto won = co_await rt::select_random(stop, tick);
    if (won.index() == 0) co_return;
    const MetricsSnapshot s = build_metrics_snapshot(*inputs.metrics, previous_dropped, *inputs.dropped_lines);
    const std::uint64_t subscribers = inputs.subscribers->load();
    inputs.canary->store(true);
    OW_LOG_INFO("ostrawind_daemon::dispatch_metrics", "dispatch metrics tick", {"events_broadcast", s.events_broadcast},
                {"subscribers", subscribers}, {"lag_count", s.lag_count}, {"dropped_lines", s.dropped_lines},
                {"send_wait_le_1ms", s.send_wait_le_1ms}, {"send_wait_le_10ms", s.send_wait_le_10ms},
                {"send_wait_le_100ms", s.send_wait_le_100ms}, {"send_wait_gt_100ms", s.send_wait_gt_100ms});
  }
}

}  // namespace ow::daemon::dispatch

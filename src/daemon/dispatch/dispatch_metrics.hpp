// Counters of the event path: how long producers waited to hand an event to the dispatch
// actor, how many events went out, and how often a stream subscriber lagged. A periodic tick
// logs them and resets them, so each line covers the time since the previous one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::dispatch {

// The four send-wait buckets; upper bounds inclusive, in whole microseconds.
struct SendWaitHistogram {
  std::atomic<std::uint64_t> le_1ms{0};
  std::atomic<std::uint64_t> le_10ms{0};
  std::atomic<std::uint64_t> le_100ms{0};
  std::atomic<std::uint64_t> gt_100ms{0};

  // Adds one to the wait's bucket (a wait too long for 64-bit microseconds goes to the last)
  // and returns the wait in whole microseconds (saturated).
  std::uint64_t record(std::chrono::nanoseconds wait);
};

struct DispatchMetrics {
  SendWaitHistogram send_wait;
  std::atomic<std::uint64_t> events_broadcast{0};
  std::atomic<std::uint64_t> lag_count{0};

  static std::shared_ptr<DispatchMetrics> shared();
  void inc_events_broadcast() { events_broadcast.fetch_add(1, std::memory_order_relaxed); }
  void inc_lag_count() { lag_count.fetch_add(1, std::memory_order_relaxed); }
};

struct MetricsSnapshot {
  std::uint64_t send_wait_le_1ms = 0;
  std::uint64_t send_wait_le_10ms = 0;
  std::uint64_t send_wait_le_100ms = 0;
  std::uint64_t send_wait_gt_100ms = 0;
  std::uint64_t events_broadcast = 0;
  std::uint64_t lag_count = 0;
  std::uint64_t dropped_lines = 0;
  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

// Exchanges every counter with 0; `dropped_lines` is the log writer's total minus
// `previous_dropped` (0 when the total went down), and the total becomes the new previous.
MetricsSnapshot build_metrics_snapshot(DispatchMetrics& metrics, std::uint64_t& previous_dropped,
                                       const std::atomic<std::uint64_t>& dropped_total);

struct MetricsTickInputs {
  rt::watch::Receiver<bool> shutdown;
  std::shared_ptr<DispatchMetrics> metrics;
  std::shared_ptr<const std::atomic<std::uint64_t>> dropped_lines;   // the log writer's running total
  std::shared_ptr<const std::atomic<std::uint64_t>> subscribers;
  std::shared_ptr<std::atomic<bool>> canary;                         // set on every tick
  std::chrono::milliseconds period{10000};
};

// Logs "dispatch metrics tick" every period until the shutdown signal changes or its sender
// goes; ends without a final report. Runs on the runtime's clock.
rt::Task<void> run_dispatch_metrics_tick(MetricsTickInputs inputs);

}  // namespace ow::daemon::dispatch

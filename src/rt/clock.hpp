// Time as a dependency: all code reads "now" and sleeps through a Clock. The system clock is the
// production one; ManualClock only moves when told (or when a test runtime finds nothing runnable
// and jumps it to the next timer), so timing tests run instantly and deterministically.
#pragma once

#include "rt/detail/waker.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ow::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual UtcTime utc_now() const = 0;
  // Wakes `waker` once `deadline` has been reached. Returns an id for cancel_timer.
  virtual std::uint64_t add_timer(Instant deadline, std::shared_ptr<detail::Waker> waker) = 0;
  virtual void cancel_timer(std::uint64_t id) = 0;
};

// The process-wide real clock. Its timers are served by one thread, started on first use.
std::shared_ptr<Clock> system_clock();

// The current runtime's clock, or the system clock outside any runtime.
Clock& current_clock();

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant; utc_now() starts at `utc_start`.
  explicit ManualClock(UtcTime utc_start = UtcTime(std::chrono::seconds(1'700'000'000)));

  Instant now() const override;
  UtcTime utc_now() const override;
  std::uint64_t add_timer(Instant deadline, std::shared_ptr<detail::Waker> waker) override;
  void cancel_timer(std::uint64_t id) override;

  // Moves time forward and wakes every timer that became due.
  void advance(Duration by);
  // Jumps to the earliest pending timer; false when there is none.
  bool advance_to_next_timer();
  std::optional<Instant> next_deadline() const;

 private:
  void wake_due();

  mutable std::mutex mutex_;
  Instant now_;
  UtcTime utc_start_;
  Instant start_;
  std::uint64_t next_id_ = 1;
  // Keyed by (deadline, id) so equal deadlines fire in arming order.
  std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<detail::Waker>> timers_;
  std::map<std::uint64_t, Instant> deadlines_;
};

}  // namespace ow::rt

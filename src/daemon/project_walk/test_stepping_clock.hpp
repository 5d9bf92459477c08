// For tests: a clock that moves by a fixed step every time it is read, so a walk runs out of
// its budget after a known number of readings.
#pragma once

#include <mutex>

#include "rt/clock.hpp"

namespace ow::daemon::project_walk {

class SteppingClock final : public rt::Clock {
 public:
  explicit SteppingClock(rt::Duration step) : step_(step) {}
  rt::Instant now() const override {
    std::lock_guard lock(mutex_);
    now_ += step_;
    return now_;
  }
  rt::UtcTime utc_now() const override { return {}; }
  std::uint64_t add_timer(rt::Instant, std::shared_ptr<rt::detail::Waker>) override { return 0; }
  void cancel_timer(std::uint64_t) override {}

 private:
  rt::Duration step_;
  mutable std::mutex mutex_;
  mutable rt::Instant now_{};
};

}  // namespace ow::daemon::project_walk

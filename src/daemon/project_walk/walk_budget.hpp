// The wall-clock budget of one search walk: a deadline on a shared clock and an exhausted flag
// that every walker thread sees.
#pragma once

#include <atomic>
#include <memory>

#include "rt/clock.hpp"

namespace ow::daemon::project_walk {

class WalkBudget {
 public:
  WalkBudget(std::shared_ptr<rt::Clock> clock, rt::Instant deadline)
      : clock_(std::move(clock)), deadline_(deadline), exhausted_(std::make_shared<std::atomic<bool>>(false)) {}

  static WalkBudget with_timeout(rt::Duration timeout, std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
    auto deadline = clock->now() + timeout;
    return WalkBudget(std::move(clock), deadline);
  }
  // For a caller that holds a deadline of its own rather than a timeout.
  static WalkBudget with_deadline(rt::Instant deadline, std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
    return WalkBudget(std::move(clock), deadline);
  }

  // False from the deadline on (a check at the deadline itself included); the first caller to
  // see that sets the flag for every copy, and later checks no longer read the clock.
  bool tick() const {
    if (exhausted_->load(std::memory_order_relaxed)) return false;
    if (clock_->now() < deadline_) return true;
    exhausted_->store(true, std::memory_order_relaxed);
    return false;
  }
  // Only what a check has seen: a deadline passed without a check since still reads false.
  bool is_exhausted() const { return exhausted_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant deadline_;
  std::shared_ptr<std::atomic<bool>> exhausted_;
};

}  // namespace ow::daemon::project_walk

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

  // False once the deadline has passed; the first caller to see that sets the flag for all.
  bool tick() const {
    if (exhausted_->load(std::memory_order_relaxed)) return false;
    if (clock_->now() < deadline_) return true;
    exhausted_->store(true, std::memory_order_relaxed);
    return false;
  }
  bool is_exhausted() const { return exhausted_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant deadline_;
  std::shared_ptr<std::atomic<bool>> exhausted_;
};

}  // namespace ow::daemon::project_walk

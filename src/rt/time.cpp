#include "rt/time.hpp"

#include <limits>

namespace ow::rt {

Instant saturating_deadline(Instant start, Duration d) {
  auto room = Instant::max() - start;
  if (d <= room) return start + d;
  if (std::chrono::hours(24) <= room) return start + std::chrono::hours(24);
  return start;
}

Task<void> sleep_until(Clock& clock, Instant at) { co_await detail::wait_for(Deadline(clock, at)); }

Interval::Interval(Clock& clock, Duration period, MissedTickBehavior behavior)
    : clock_(&clock), period_(period), behavior_(behavior), next_(clock.now()) {}

Task<Instant> Interval::tick() { return detail::wait_for(Branch{this, {}}); }

void Interval::reset() { next_ = clock_->now() + period_; }

std::optional<Instant> Interval::poll_tick() {
  Instant now = clock_->now();
  if (now < next_) return std::nullopt;
  Instant scheduled = next_;
  switch (behavior_) {
    case MissedTickBehavior::burst:
      next_ = scheduled + period_;
      break;
    case MissedTickBehavior::delay:
      next_ = now + period_;
      break;
    case MissedTickBehavior::skip: {
      auto missed = (now - scheduled) / period_;
      next_ = scheduled + period_ * (missed + 1);
      break;
    }
  }
  return scheduled;
}

}  // namespace ow::rt

// Sleeping, deadlines, intervals and time-outs, all on a Clock (the current runtime's unless
// one is passed).
#pragma once

#include "rt/clock.hpp"
#include "rt/task.hpp"


namespace ow::rt {

// Selectable: ready once the clock reaches `at`.
class Deadline {
 public:
  using Output = Instant;
  Deadline(Clock& clock, Instant at) : clock_(&clock), at_(at) {}
  std::optional<Instant> poll() const {
    if (clock_->now() >= at_) return at_;
    return std::nullopt;
  }
  void arm(const std::shared_ptr<detail::Waker>& waker) { timer_ = clock_->add_timer(at_, waker); }
  void disarm(const std::shared_ptr<detail::Waker>&) { clock_->cancel_timer(timer_); }
  Instant at() const { return at_; }

 private:
  Clock* clock_;
  Instant at_;
  std::uint64_t timer_ = 0;
};

inline Deadline on_deadline(Clock& clock, Instant at) { return Deadline(clock, at); }
inline Deadline on_deadline(Instant at) { return Deadline(current_clock(), at); }
inline Deadline on_sleep(Clock& clock, Duration d) { return Deadline(clock, clock.now() + d); }
inline Deadline on_sleep(Duration d) { return on_sleep(current_clock(), d); }

Task<void> sleep_until(Clock& clock, Instant at);
inline Task<void> sleep_until(Instant at) { return sleep_until(current_clock(), at); }
inline Task<void> sleep(Clock& clock, Duration d) { return sleep_until(clock, clock.now() + d); }
inline Task<void> sleep(Duration d) { return sleep(current_clock(), d); }

// start + d; when that overflows, start + 24 h; when that overflows too, start.
Instant saturating_deadline(Instant start, Duration d);

enum class MissedTickBehavior {
  burst,  // fire the missed ticks back to back
  delay,  // the next tick is one period after the late one
  skip,   // drop the missed ticks, stay on the original grid
};

// Ticks every `period`; the first tick is immediate.
class Interval {
 public:
  Interval(Clock& clock, Duration period, MissedTickBehavior behavior = MissedTickBehavior::burst);
  explicit Interval(Duration period, MissedTickBehavior behavior = MissedTickBehavior::burst)
      : Interval(current_clock(), period, behavior) {}

  // Waits for the next tick and returns its scheduled instant.
  Task<Instant> tick();
  // The next tick is one period from now.
  void reset();

  struct Branch {
    using Output = Instant;
    Interval* interval;
    std::uint64_t timer;
    std::optional<Instant> poll() { return interval->poll_tick(); }
    void arm(const std::shared_ptr<detail::Waker>& waker) {
      timer = interval->clock_->add_timer(interval->next_, waker);
    }
    void disarm(const std::shared_ptr<detail::Waker>&) { interval->clock_->cancel_timer(timer); }
  };
  Branch on_tick() { return Branch{this, 0}; }

 private:
  std::optional<Instant> poll_tick();

  Clock* clock_;
  Duration period_;
  MissedTickBehavior behavior_;
  Instant next_;
};

inline Interval::Branch on_tick(Interval& interval) { return interval.on_tick(); }

}  // namespace ow::rt

#include "daemon/state/human_presence.hpp"

namespace ow::daemon::state {

std::shared_ptr<HumanPresence> HumanPresence::production() { return std::make_shared<HumanPresence>(rt::system_clock()); }

void HumanPresence::record_human_admission() {
  // The clock is read under the lock, so an admission and a query never interleave.
  last_admission_.with([&](std::optional<rt::Instant>& last) { last = clock_->now(); });
}

bool HumanPresence::human_admitted_within(std::chrono::milliseconds window) const {
  return last_admission_.with([&](const std::optional<rt::Instant>& last) {
    if (!last) return false;
    const rt::Instant now = clock_->now();
    const rt::Duration elapsed = now > *last ? now - *last : rt::Duration::zero();
    return elapsed < window;
  });
}

}  // namespace ow::daemon::state

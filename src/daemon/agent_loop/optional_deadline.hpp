// A wait branch for a deadline that may be absent: without one it never fires, so a select over
// it behaves as if the branch were not there.
#pragma once

#include <memory>
#include <optional>

#include "rt/time.hpp"

namespace ow::daemon::agent_loop {

struct OptionalDeadline {
  using Output = rt::Instant;
  std::optional<rt::Deadline> deadline;
  std::optional<Output> poll() const { return deadline ? deadline->poll() : std::nullopt; }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (deadline) deadline->arm(w);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (deadline) deadline->disarm(w);
  }
};

}  // namespace ow::daemon::agent_loop

#include "daemon/state/compaction_failures.hpp"

#include <limits>

namespace ow::daemon::state {

void ConsecutiveCompactionFailureState::reset() {
  count = 0;
  last_failure.reset();
}

std::uint32_t ConsecutiveCompactionFailureState::record_terminal_failure(core::FailureReason failure) {
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  last_failure = std::move(failure);
  return count;
}

}  // namespace ow::daemon::state

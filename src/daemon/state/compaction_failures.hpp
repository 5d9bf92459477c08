// The session's count of consecutive terminal compaction failures and the last failure: grows
// by one per terminal failure of a threshold or capacity-recovery compaction and goes back to 0
// after a completed main-session threshold compaction. Kept with the application state.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error/failure_reason.hpp"

namespace ow::daemon::state {

struct ConsecutiveCompactionFailureState {
  std::uint32_t count = 0;   // saturating
  std::optional<core::FailureReason> last_failure;

  void reset();
  // Replaces the last failure; the new count.
  std::uint32_t record_terminal_failure(core::FailureReason failure);
  friend bool operator==(const ConsecutiveCompactionFailureState&, const ConsecutiveCompactionFailureState&) = default;
};

}  // namespace ow::daemon::state

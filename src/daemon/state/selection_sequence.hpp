// The session's selection sequence: every resolved-selection snapshot the daemon records (a
// model switch, a request-option change) takes the next value, so no two snapshots of one
// session share a `created_seq`.
#pragma once

#include <atomic>
#include <cstdint>

namespace ow::daemon::state {

struct SelectionSequence {
  std::atomic<std::uint64_t> next{0};

  // The value before the increment; a value taken by a change that then fails is not reused.
  std::uint64_t take() { return next.fetch_add(1, std::memory_order_relaxed); }
};

}  // namespace ow::daemon::state

// Rewrites logs whose compaction fenceposts keep the recent conversation inside the
// fencepost (the earlier format) into the current form, where those entries follow it.
#pragma once

#include <vector>

#include "core/message/message.hpp"

namespace ow::core {

struct NormalizedLog {
  std::vector<Message> messages;
  bool changed = false;   // at least one fencepost had a non-empty tail
};

// Empties every fencepost's tail; the tail entries follow their fencepost when it has no
// continuation prompt (or a blank one) and are dropped otherwise.
NormalizedLog normalize_legacy_fencepost_tails(std::vector<Message> log);

}  // namespace ow::core

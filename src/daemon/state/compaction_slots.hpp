// What the application state keeps for the main session's compactions: the record of the one
// running compaction (with the sender of its cancel watch) and the deadline of the window in
// which automatic compaction stays suppressed after a failure. Held by `AppState` behind a
// pointer, so that this header, not the state's, is what its few users include.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {

struct ActiveCompaction {
  rt::Instant started_at;
  // Raising its value cancels the compaction; dropping it closes the compaction's watch.
  std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel;
  core::CompactionId compaction_id;
  core::CompactionReason reason = core::CompactionReason::manual;
};

struct CompactionSlots {
  rt::Locked<std::optional<ActiveCompaction>> active_compaction;
  // While it lies in the future, automatic compaction of the main session is refused.
  rt::Locked<std::optional<rt::Instant>> suppression_deadline;
};

std::shared_ptr<CompactionSlots> make_compaction_slots();

}  // namespace ow::daemon::state

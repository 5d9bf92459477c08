// Whether a main-session compaction may start, starting it as a task of its own, waiting for
// it where the caller wants to, and the developer's cancel. At most one main-session
// compaction is active at a time, and a compaction never runs beside a turn that did not ask
// for it: in-turn callers hold the turn slot, `POST /compact` takes the idle slot for the
// compaction, which gives it back when it ends.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error/failure_reason.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/compaction/orchestrator/active_compaction.hpp"
#include "daemon/compaction/orchestrator/task.hpp"
#include "rt/clock.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::compaction {

struct CompactionAdmissionError {
  struct TerminalFailure {
    core::FailureReason reason;
  };
  struct TurnSlotBusy {};
  struct SuppressedUntil {
    rt::Instant deadline;
  };
  struct AlreadyActive {};
  std::variant<TerminalFailure, TurnSlotBusy, SuppressedUntil, AlreadyActive> v;

  // `TurnSlotBusy`, `AlreadyActive`, `SuppressedUntil(<instant>)`,
  // `TerminalFailure { reason: <failure> }`.
  std::string debug() const;
};

struct SpawnedCompaction {
  rt::JoinHandle<void> task;
  core::CompactionId compaction_id;
  rt::oneshot::Receiver<CompactionOutcome> outcome;
};

// Starts one compaction unconditionally (callers check admission first): records it as the
// active compaction and spawns its task. With a release the compaction gives the turn slot
// back when it ends.
SpawnedCompaction execute_compaction(std::shared_ptr<state::AppState> app, core::CompactionReason reason,
                                     std::optional<std::string> guidance, std::optional<std::string> continuation_note,
                                     CompactionTrigger trigger, TurnSlotRelease release);

// The caller holds the turn slot and keeps it. Capacity and model-switch compactions ignore
// the suppression window.
rt::Task<std::expected<void, CompactionAdmissionError>> run_compaction_with_held_slot_and_trigger(
    std::shared_ptr<state::AppState> app, std::optional<std::string> continuation_note, CompactionTrigger trigger,
    core::CompactionReason reason);
rt::Task<std::expected<void, CompactionAdmissionError>> run_compaction_with_held_slot(
    std::shared_ptr<state::AppState> app, std::optional<std::string> continuation_note, core::CompactionReason reason);

// Takes the idle turn slot without waiting and answers as soon as the compaction runs; the
// suppression window does not apply. `release` gives the slot back when it ends.
std::expected<core::CompactionId, CompactionAdmissionError> run_compaction_acquiring_slot(
    const std::shared_ptr<state::AppState>& app, core::CompactionReason reason, std::optional<std::string> guidance,
    TurnSlotRelease release);

// Fires the cancel watch of the active compaction when its id is `id`; never waits for it.
bool cancel_compaction(const state::AppState& app, const core::CompactionId& id);

}  // namespace ow::daemon::compaction

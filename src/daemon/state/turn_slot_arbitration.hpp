// What the turn-slot arbiter keeps beside the slot itself: the lock every release and every
// claim by the arbiter takes first, the latch shutdown sets so nothing is handed out any more,
// the session_idle still owed, the queued reload's task, the notification drain's flags and
// entry points, the work a release hands the slot on to, and the goal commit lock. Held by
// `AppState` behind a pointer, so that this header, not the state's, is what its few users
// include.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "rt/locked.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {

class AppState;

// A notification drain was asked for and is still to be attempted; an attempt task exists and
// has not finished (at most one does).
struct NotificationDrainState {
  bool requested = false;
  bool running = false;
};

// The notification drain as the slot's release and the auto-drain switch reach it. The drain
// sits above both (it runs turns and gives the slot back through the arbiter), so start-up
// installs it; a state without one never starts a drain.
class NotificationDrainEntry {
 public:
  virtual ~NotificationDrainEntry() = default;
  // Asks for a drain; nothing while the auto-drain switch is off.
  virtual void request_notification_drain(std::shared_ptr<AppState> app) const = 0;
  // After a release, with the arbitration lock held: starts the attempt a request left pending.
  virtual void notify_turn_released(std::shared_ptr<AppState> app) const = 0;
};

// The work a released slot is handed on to beside the notification drain: a queued
// configuration reload, queued prompt input, a queued goal operation. Each runs a route's work,
// above the arbiter, so the daemon's wiring installs them; a state without them only frees the
// slot.
struct TurnSlotFollowUps {
  // Starts the queued reload on the slot the arbiter holds for it; nothing when it started none.
  std::optional<rt::JoinHandle<void>> (*start_queued_reload)(std::shared_ptr<AppState> app) = nullptr;
  // With the arbitration lock held: true when it took the slot and started the turn that runs
  // the queued prompt input.
  bool (*start_pending_input)(const std::shared_ptr<AppState>& app) = nullptr;
  // True when a goal operation was queued and its backstop task started (it claims the slot).
  bool (*start_queued_goal_control)(std::shared_ptr<AppState> app) = nullptr;
};

// Facet commits pinning the slot of the turn that runs them: while `active` is above zero a
// release is deferred (`deferred`) and carried out when the last reservation ends. Every
// release that gets past the gate advances `generation`.
struct FacetCommitGateCell {
  std::uint64_t active = 0;
  std::uint64_t generation = 0;
  bool deferred = false;
};

struct TurnSlotArbitration {
  // Taken first and never while holding any lock it guards; at most one of the cells below
  // (or the state's slot cells) is locked under it at a time.
  std::mutex turn_slot_arbitration;
  // Set once when shutdown begins; read with acquire ordering.
  std::atomic<bool> slot_arbitration_closed{false};
  // The prompt of the last finished main-session turn whose session_idle is still owed.
  rt::Locked<std::optional<core::PromptId>> pending_session_idle;
  rt::Locked<std::optional<rt::JoinHandle<void>>> queued_reload_task;
  // Guarded by the session's pending_turn_input lock (touched only inside its callbacks): the
  // queued items a drain has copied and not yet committed or given back. The turn may already
  // have persisted them, so a dequeue must not hand them out as taken back.
  std::vector<core::PendingTurnInputId> draining;
  rt::Locked<NotificationDrainState> notification_drain_state;
  rt::Locked<FacetCommitGateCell> facet_commit_gate;
  rt::Locked<std::shared_ptr<const NotificationDrainEntry>> notification_drain;
  rt::Locked<TurnSlotFollowUps> follow_ups;
  // Serialises the session's goal commits. The value, goal_apply_pending, is true while a goal
  // change is durable in the history but may not be applied in memory yet; the next commit
  // reconciles it first. An owned guard, so the commit's background append keeps it.
  rt::Mutex<bool> goal_commit_lock{false};
};

std::shared_ptr<TurnSlotArbitration> make_turn_slot_arbitration();

// Gives the slot back through the session's arbiter. The arbiter sits above the tools that
// claim the slot themselves, so it registers its release here; without one (a state built for
// a test of a lower layer) the slot is only marked free.
using SlotReleaseFn = void (*)(std::shared_ptr<AppState>);
void register_slot_release(SlotReleaseFn release);
void release_claimed_slot(std::shared_ptr<AppState> app);

}  // namespace ow::daemon::state

// The session's turn-slot arbiter: every holder gives the slot back through it, and under one
// lock it decides who gets the slot next. Shutdown wins over everything, then a queued
// configuration reload, then queued prompt input (a notification drain attempt is started just
// before it), then a queued goal operation; only when nothing waits does the session announce
// that it is idle. The queued reload, prompt input and goal operation are started by what the
// daemon's wiring installed in the state (routes/turn_slot_follow_ups.hpp), as is the
// notification drain; the facet commit gate is the state's own
// (daemon/state/turn_slot_arbitration.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/ids/uuid_ids.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_switch {

// Starts the queued reload on the slot the arbiter holds for it; nothing when it started none,
// and the slot is then left free.
class QueuedReloadStart {
 public:
  virtual ~QueuedReloadStart() = default;
  virtual std::optional<rt::JoinHandle<void>> start_queued_reload(std::shared_ptr<state::AppState> app) const = 0;
};
class InertQueuedReloadStart final : public QueuedReloadStart {
 public:
  std::optional<rt::JoinHandle<void>> start_queued_reload(std::shared_ptr<state::AppState>) const override {
    return std::nullopt;
  }
};

// The start the state has installed; none without one.
class InstalledQueuedReloadStart final : public QueuedReloadStart {
 public:
  std::optional<rt::JoinHandle<void>> start_queued_reload(std::shared_ptr<state::AppState> app) const override;
};

// True when a goal operation was queued and its backstop task started (it claims the slot itself).
class GoalControlBackstop {
 public:
  virtual ~GoalControlBackstop() = default;
  virtual bool start_if_queued(std::shared_ptr<state::AppState> app) const = 0;
};
// The backstop the state has installed; none without one.
class InstalledGoalControlBackstop final : public GoalControlBackstop {
 public:
  bool start_if_queued(std::shared_ptr<state::AppState> app) const override;
};

// False while facet commit reservations are live: the release is deferred until the last one
// ends, and the slot stays held meanwhile.
class FacetCommitGate {
 public:
  virtual ~FacetCommitGate() = default;
  virtual bool pass_release(const state::AppState& app) const = 0;
};

// The gate the session's facet commit reservations hold (daemon/state/turn_slot_arbitration.hpp).
class SessionFacetCommitGate final : public FacetCommitGate {
 public:
  bool pass_release(const state::AppState& app) const override;
};

struct ArbiterSeams {
  std::shared_ptr<const QueuedReloadStart> reload = std::make_shared<InstalledQueuedReloadStart>();
  std::shared_ptr<const GoalControlBackstop> goal_control = std::make_shared<InstalledGoalControlBackstop>();
  std::shared_ptr<const FacetCommitGate> facet_gate = std::make_shared<SessionFacetCommitGate>();
};

class SessionTurnSlotArbiter final : public TurnSlotArbiter {
 public:
  explicit SessionTurnSlotArbiter(ArbiterSeams seams = {}) : seams_(std::move(seams)) {}

  void release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) const override;

  // For a prompt queued after the slot looked busy: with the arbitration lock taken, starts
  // the pending-input turn when the slot is free by now (the release that freed it may have
  // found the queue still empty). True when a turn started.
  bool start_pending_input_if_slot_free(const std::shared_ptr<state::AppState>& app) const;

  // The release a facet commit reservation deferred, run when the last one ends; with the
  // arbitration lock held. The owed session_idle's prompt, if any, for the caller to emit.
  std::optional<core::PromptId> run_deferred_release(const std::shared_ptr<state::AppState>& app) const;

  // The end of a queued reload's run, from its own task: the queue flag cleared and the task
  // forgotten (not aborted), then the slot released and handed on as any release does.
  void finish_queued_reload(const std::shared_ptr<state::AppState>& app) const;

  // The queued reload's task, with arbitration closed for good; called once by the shutdown.
  static std::optional<rt::JoinHandle<void>> take_queued_reload_for_shutdown(const std::shared_ptr<state::AppState>& app);

 private:
  // With the arbitration lock held.
  std::optional<core::PromptId> arbitrate_released_slot(const std::shared_ptr<state::AppState>& app) const;

  ArbiterSeams seams_;
};

// Pins the slot of the turn that read `generation` while a facet switch commits: a release of
// that slot meanwhile is carried out once, when the last reservation is dropped.
class FacetCommitReservation {
 public:
  // The gate's generation, read under its lock.
  static std::uint64_t generation(const state::AppState& app);
  // Nothing when the slot is free, a release happened since `expected` was read, or one is
  // deferred.
  static std::optional<FacetCommitReservation> acquire(std::shared_ptr<state::AppState> app, std::uint64_t expected);

  FacetCommitReservation(FacetCommitReservation&& other) noexcept : app_(std::move(other.app_)) {}
  FacetCommitReservation& operator=(FacetCommitReservation&&) = delete;
  FacetCommitReservation(const FacetCommitReservation&) = delete;
  ~FacetCommitReservation();

 private:
  explicit FacetCommitReservation(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  std::shared_ptr<state::AppState> app_;
};

// The arbiter every release of the session's slot goes through.
const SessionTurnSlotArbiter& session_turn_slot_arbiter();

// The shutdown watch fired or its sender is gone (never marks the value seen).
bool shutdown_fired(const state::AppState& app);

// The owed session_idle's prompt, taken, when nothing runs or waits any more: no shutdown, no
// queued reload, a free slot, no queued prompt input, no notification drain requested or
// attempted. The arbiter calls it under its lock; a declined drain attempt without it.
std::optional<core::PromptId> take_pending_session_idle(const state::AppState& app);

// Tries the event without waiting; when the channel is full a background task waits for room.
void emit_session_idle(const state::AppState& app, core::PromptId prompt_id);

}  // namespace ow::daemon::session_switch

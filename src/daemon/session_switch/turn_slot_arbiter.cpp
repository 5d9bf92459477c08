#include "daemon/session_switch/turn_slot_arbiter.hpp"

#include <mutex>

#include "base/log/log.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::session_switch {
namespace {

constexpr std::string_view kTurnSlotArbiterTarget = "ostrawind_daemon::notification_drain";

bool arbitration_closed(const state::AppState& app) {
  return app.session.arbitration->slot_arbitration_closed.load(std::memory_order_acquire);
}

rt::Task<void> emit_session_idle_after_backpressure(dispatch::EventSender sender, core::PromptId prompt_id) {
  core::DaemonEvent event(core::DaemonEvent::SessionIdle{prompt_id});
  auto sent = co_await sender.send(std::move(event));
  if (!sent)
    OW_LOG_WARN(kTurnSlotArbiterTarget, "failed to emit session idle event after channel backpressure", {"err", "channel closed"});
}

state::TurnSlotFollowUps installed_follow_ups(const state::AppState& app) {
  return app.session.arbitration->follow_ups.get();
}

// With the arbitration lock held.
bool start_pending_input(const std::shared_ptr<state::AppState>& app) {
  const state::TurnSlotFollowUps follow_ups = installed_follow_ups(*app);
  return follow_ups.start_pending_input && follow_ups.start_pending_input(app);
}

}  // namespace

std::optional<rt::JoinHandle<void>> InstalledQueuedReloadStart::start_queued_reload(
    std::shared_ptr<state::AppState> app) const {
  const state::TurnSlotFollowUps follow_ups = installed_follow_ups(*app);
  if (!follow_ups.start_queued_reload) return std::nullopt;
  return follow_ups.start_queued_reload(std::move(app));
}

bool InstalledGoalControlBackstop::start_if_queued(std::shared_ptr<state::AppState> app) const {
  const state::TurnSlotFollowUps follow_ups = installed_follow_ups(*app);
  return follow_ups.start_queued_goal_control && follow_ups.start_queued_goal_control(std::move(app));
}

bool shutdown_fired(const state::AppState& app) {
  auto changed = app.events.shutdown_receiver.has_changed();
  return !changed || *changed;
}

void emit_session_idle(const state::AppState& app, core::PromptId prompt_id) {
  const dispatch::EventSender& sender = app.events.event_sender;
  auto sent = sender.try_send(core::DaemonEvent(core::DaemonEvent::SessionIdle{prompt_id}));
  if (sent) return;
  if (!sent.error().is_full()) {
    OW_LOG_WARN(kTurnSlotArbiterTarget, "failed to emit session idle event because dispatch channel is closed");
    return;
  }
  try {
    rt::spawn(emit_session_idle_after_backpressure(sender, std::move(prompt_id)), "session-idle-backpressure");
  } catch (const std::exception& e) {
    // Released off the runtime (nothing to wait on): the event is lost, not the release.
    OW_LOG_WARN(kTurnSlotArbiterTarget, "failed to emit session idle event after channel backpressure", {"err", std::string(e.what())});
  }
}

void SessionTurnSlotArbiter::release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) const {
  if (!app) return;
  std::optional<core::PromptId> idle;
  {
    std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
    idle = arbitrate_released_slot(app);
  }
  if (idle) emit_session_idle(*app, std::move(*idle));
}

void SessionTurnSlotArbiter::finish_queued_reload(const std::shared_ptr<state::AppState>& app) const {
  if (!app) return;
  std::optional<core::PromptId> idle;
  std::optional<rt::JoinHandle<void>> own;
  {
    std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
    app->session.reload_queued.set(false);
    own = app->session.arbitration->queued_reload_task.with(
        [](std::optional<rt::JoinHandle<void>>& task) { return std::exchange(task, std::nullopt); });
    idle = arbitrate_released_slot(app);
  }
  own.reset();   // detaches: the run that calls this goes on to its end
  if (idle) emit_session_idle(*app, std::move(*idle));
}

std::optional<core::PromptId> SessionTurnSlotArbiter::arbitrate_released_slot(
    const std::shared_ptr<state::AppState>& app) const {
  state::AppState& s = *app;
  if (!seams_.facet_gate->pass_release(s)) return std::nullopt;

  // Taken out under its lock, dropped after it: dropping a handle detaches its task.
  std::optional<rt::JoinHandle<void>> finished =
      s.lifecycle.turn_task.with([](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::nullopt); });
  finished.reset();
  s.session.turn_slot.set(false);

  std::optional<rt::JoinHandle<void>> reaped = s.session.arbitration->queued_reload_task.with(
      [](std::optional<rt::JoinHandle<void>>& task) -> std::optional<rt::JoinHandle<void>> {
        if (task && task->is_finished()) return std::exchange(task, std::nullopt);
        return std::nullopt;
      });
  reaped.reset();

  if (shutdown_fired(s) || arbitration_closed(s)) {
    s.session.reload_queued.set(false);
    return std::nullopt;
  }

  if (s.reload_is_queued()) {
    const bool reload_running =
        s.session.arbitration->queued_reload_task.with([](const std::optional<rt::JoinHandle<void>>& t) { return t.has_value(); });
    if (reload_running) return std::nullopt;   // it arbitrates when it ends
    // A route may have taken the slot since it was freed above.
    const bool claimed = s.session.turn_slot.with([](bool& busy) {
      if (busy) return false;
      busy = true;
      return true;
    });
    if (!claimed) return std::nullopt;
    std::optional<rt::JoinHandle<void>> started = seams_.reload->start_queued_reload(app);
    if (!started) {
      s.session.turn_slot.set(false);
      return std::nullopt;
    }
    std::optional<rt::JoinHandle<void>> previous = s.session.arbitration->queued_reload_task.with(
        [&](std::optional<rt::JoinHandle<void>>& task) { return std::exchange(task, std::move(started)); });
    return std::nullopt;
  }

  // The attempt claims the slot under the arbitration lock, so it cannot overtake what follows.
  const std::shared_ptr<const state::NotificationDrainEntry> drain = s.session.arbitration->notification_drain.get();
  if (drain) drain->notify_turn_released(app);
  if (start_pending_input(app)) return std::nullopt;
  if (seams_.goal_control->start_if_queued(app)) return std::nullopt;
  return take_pending_session_idle(s);
}

std::optional<core::PromptId> take_pending_session_idle(const state::AppState& app) {
  if (shutdown_fired(app) || arbitration_closed(app) || app.reload_is_queued()) return std::nullopt;
  if (app.session.turn_slot.get()) return std::nullopt;
  const bool queued = app.session.pending_turn_input.with(
      [](const pending_turn_input::PendingTurnInputQueue& queue) { return !queue.items().empty(); });
  if (queued) return std::nullopt;
  const bool draining = app.session.arbitration->notification_drain_state.with(
      [](const state::NotificationDrainState& drain) { return drain.requested || drain.running; });
  if (draining) return std::nullopt;
  return app.session.arbitration->pending_session_idle.with(
      [](std::optional<core::PromptId>& owed) { return std::exchange(owed, std::nullopt); });
}

bool SessionTurnSlotArbiter::start_pending_input_if_slot_free(const std::shared_ptr<state::AppState>& app) const {
  std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
  // Most prompts queue behind a turn that is still running: no runner is built for those.
  if (arbitration_closed(*app) || app->session.turn_slot.get()) return false;
  return start_pending_input(app);
}

bool SessionFacetCommitGate::pass_release(const state::AppState& app) const {
  return app.session.arbitration->facet_commit_gate.with([](state::FacetCommitGateCell& gate) {
    if (gate.active != 0) {
      gate.deferred = true;
      return false;
    }
    ++gate.generation;
    return true;
  });
}

std::optional<core::PromptId> SessionTurnSlotArbiter::run_deferred_release(
    const std::shared_ptr<state::AppState>& app) const {
  return arbitrate_released_slot(app);
}

std::uint64_t FacetCommitReservation::generation(const state::AppState& app) {
  return app.session.arbitration->facet_commit_gate.with([](const state::FacetCommitGateCell& g) { return g.generation; });
}

std::optional<FacetCommitReservation> FacetCommitReservation::acquire(std::shared_ptr<state::AppState> app,
                                                                      std::uint64_t expected) {
  std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
  if (!app->session.turn_slot.get()) return std::nullopt;
  const bool granted = app->session.arbitration->facet_commit_gate.with([&](state::FacetCommitGateCell& gate) {
    if (gate.generation != expected || gate.deferred) return false;
    ++gate.active;
    return true;
  });
  if (!granted) return std::nullopt;
  return FacetCommitReservation(std::move(app));
}

FacetCommitReservation::~FacetCommitReservation() {
  if (!app_) return;
  std::optional<core::PromptId> idle;
  {
    std::lock_guard lock(app_->session.arbitration->turn_slot_arbitration);
    const bool release = app_->session.arbitration->facet_commit_gate.with([](state::FacetCommitGateCell& gate) {
      if (gate.active > 0) --gate.active;
      if (gate.active != 0) return false;
      return std::exchange(gate.deferred, false);
    });
    if (!release) return;
    idle = session_turn_slot_arbiter().run_deferred_release(app_);
  }
  if (idle) emit_session_idle(*app_, std::move(*idle));
}

std::optional<rt::JoinHandle<void>> SessionTurnSlotArbiter::take_queued_reload_for_shutdown(
    const std::shared_ptr<state::AppState>& app) {
  std::lock_guard lock(app->session.arbitration->turn_slot_arbitration);
  app->session.arbitration->slot_arbitration_closed.store(true);
  app->session.reload_queued.set(false);
  return app->session.arbitration->queued_reload_task.with(
      [](std::optional<rt::JoinHandle<void>>& task) { return std::exchange(task, std::nullopt); });
}

const SessionTurnSlotArbiter& session_turn_slot_arbiter() {
  static const SessionTurnSlotArbiter arbiter;
  return arbiter;
}

}  // namespace ow::daemon::session_switch

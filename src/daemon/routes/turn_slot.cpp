#include "daemon/routes/turn_slot.hpp"

#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

void ClearingTurnSlotArbiter::release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) const {
  if (!app) return;
  // Taken out under the lock, dropped after it: dropping a handle detaches its task.
  std::optional<rt::JoinHandle<void>> finished =
      app->lifecycle.turn_task.with([](std::optional<rt::JoinHandle<void>>& slot) { return std::exchange(slot, std::nullopt); });
  app->session.turn_slot.set(false);
}

void release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) {
  static const ClearingTurnSlotArbiter arbiter;
  arbiter.release_turn_slot_and_arbitrate(std::move(app));
}

std::optional<TurnSlotGuard> TurnSlotGuard::try_acquire(const std::shared_ptr<state::AppState>& state) {
  const std::optional<bool> taken = state->session.turn_slot.try_with([](bool& busy) {
    if (busy) return false;
    busy = true;
    return true;
  });
  if (!taken || !*taken) return std::nullopt;
  return TurnSlotGuard(state);
}

TurnSlotGuard::~TurnSlotGuard() {
  if (state_) release_turn_slot_and_arbitrate(std::move(state_));
}

TurnSlotReservation::~TurnSlotReservation() {
  if (state_) release_turn_slot_and_arbitrate(std::move(state_));
}

}  // namespace ow::daemon::routes

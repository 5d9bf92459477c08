#include "daemon/session_switch/turn_slot.hpp"

#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::session_switch {

void release_turn_slot_and_arbitrate(std::shared_ptr<state::AppState> app) {
  session_turn_slot_arbiter().release_turn_slot_and_arbitrate(std::move(app));
}

namespace {
// Tools that claim the slot for an immediate change give it back through the arbiter too.
[[maybe_unused]] const bool slot_release_registered = [] {
  state::register_slot_release([](std::shared_ptr<state::AppState> app) { release_turn_slot_and_arbitrate(std::move(app)); });
  return true;
}();
}  // namespace

void release_slot_on_cloned_state(const std::shared_ptr<state::AppState>& app) {
  std::shared_ptr<state::AppState> clone = app;
  release_turn_slot_and_arbitrate(std::move(clone));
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

void TurnSlotGuard::release() {
  if (!state_) return;
  release_slot_on_cloned_state(state_);
  state_.reset();
}

TurnSlotReservation::~TurnSlotReservation() {
  if (state_) release_turn_slot_and_arbitrate(std::move(state_));
}

std::string panic_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace ow::daemon::session_switch

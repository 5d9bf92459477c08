#include "daemon/state/turn_slot_arbitration.hpp"

#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {

std::shared_ptr<TurnSlotArbitration> make_turn_slot_arbitration() { return std::make_shared<TurnSlotArbitration>(); }

namespace {
std::atomic<SlotReleaseFn> slot_release{nullptr};
}  // namespace

void register_slot_release(SlotReleaseFn release) { slot_release.store(release); }

void release_claimed_slot(std::shared_ptr<AppState> app) {
  if (SlotReleaseFn release = slot_release.load()) {
    release(std::move(app));
    return;
  }
  app->session.turn_slot.with([](bool& busy) { busy = false; });
}

}  // namespace ow::daemon::state

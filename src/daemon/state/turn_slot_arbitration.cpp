#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::state {

std::shared_ptr<TurnSlotArbitration> make_turn_slot_arbitration() { return std::make_shared<TurnSlotArbitration>(); }

}  // namespace ow::daemon::state

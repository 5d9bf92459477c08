// What the session's released turn slot is handed on to from the routes: the queued
// configuration reload, the queued prompt input's turn and the queued goal operation.
#pragma once

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// The daemon's wiring calls it once per session, before the first turn.
void install_turn_slot_follow_ups(state::AppState& app);

}  // namespace ow::daemon::routes

#include "daemon/routes/turn_slot_follow_ups.hpp"

#include "daemon/routes/goal/goal_routes.hpp"
#include "daemon/routes/pending_input_turn.hpp"
#include "daemon/routes/reload/reload_route.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"

namespace ow::daemon::routes {

void install_turn_slot_follow_ups(state::AppState& app) {
  app.session.arbitration->follow_ups.set(state::TurnSlotFollowUps{
      &config_reload::spawn_queued_reload, &start_pending_turn_input_turn, &goal::start_queued_goal_control});
}

}  // namespace ow::daemon::routes

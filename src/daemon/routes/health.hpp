// GET /health: the daemon is alive; its registry record echoed with the latest heartbeat and the
// session's effective title. Answered from memory, without waiting.
#pragma once

#include "core/wire/status_bodies.hpp"
#include "daemon/routes/route_handlers.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// The time of the heartbeat cell (signed nanoseconds since the epoch).
base::Timestamp ns_to_datetime(std::int64_t nanos);
core::HealthResponse health_response(const state::AppState& state);

}  // namespace ow::daemon::routes

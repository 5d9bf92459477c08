// Starting the session's prompt-cache warming: a live handle installed in the state, the
// settings of the current configuration published, and the supervisor spawned. The daemon's
// main routine and the in-process exec run both start it this way.
#pragma once

#include "rt/task.hpp"

namespace ow::daemon::state {

class AppState;

// Spawns onto the current runtime; the caller sends `Shutdown` through the state's handle
// and joins the returned task.
rt::JoinHandle<void> start_cache_warming(const AppState& app);

// Sends `Shutdown` to the state's supervisor; nothing waits for it.
void stop_cache_warming(const AppState& app);

}  // namespace ow::daemon::state

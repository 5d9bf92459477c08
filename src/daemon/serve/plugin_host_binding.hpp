// Binds the daemon's host operations to the plugin runtime: the state's host-operations slot
// takes a DaemonHostOps over its handles and the plugin lifecycle is rebuilt over it, so the
// plugin instances the next pass creates reach the session through it.
#pragma once

#include <memory>

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

void bind_daemon_host_ops(const std::shared_ptr<state::AppState>& app);

}  // namespace ow::daemon::serve

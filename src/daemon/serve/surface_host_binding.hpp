// What the daemon's host operations publish surfaces through: the session's sync authority,
// and the plugin lifecycle current at the call, whose lock a publication holds.
#pragma once

#include <memory>

#include "daemon/extension_host_ops/daemon_host_ops.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::serve {

void bind_surface_publication(extension_host_ops::DaemonHostOpsParts& parts, const std::shared_ptr<state::AppState>& app);

}  // namespace ow::daemon::serve

// What the permission monitor routes answer: the session's monitor beside what the live
// configuration selects.
#pragma once

#include "core/wire/permission_monitor.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// The session's monitor, the configuration's default and its autonomous monitor (absent when the
// configuration defines none); no cursor and no revision.
core::PermissionMonitorResponse permission_monitor_response(const state::AppState& app);

}  // namespace ow::daemon::routes

// `refresh_source_control`: brings the session's source-control slot up to date with the
// working directory and, when the value changed, sends `session_state_changed` naming only
// `source_control` (clients then read `GET /state`). Started detached at daemon start-up, after
// each accepted prompt and at the end of a turn; a caller never waits for it.
//
// The session-state lock is held only to build the latch probe; every probe runs on the
// blocking pool. A probe that is suppressed (the latch, or the working directory under another
// kind of version control than the project) or that fails gives an absent value.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/state/state_snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::source_control {

inline constexpr std::string_view kRefreshTarget = "ostrawind_daemon::source_control::refresh";

// The snapshot of a directory; blocking. Production: `current_snapshot`.
using SnapshotProbe = std::function<std::optional<core::SourceControlSnapshot>(const std::filesystem::path&)>;

rt::Task<void> refresh_source_control(std::shared_ptr<state::AppState> app);
rt::Task<void> refresh_source_control(std::shared_ptr<state::AppState> app, SnapshotProbe probe);

}  // namespace ow::daemon::source_control

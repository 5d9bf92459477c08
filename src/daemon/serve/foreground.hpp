// The session daemon's main routine: one pass through the named start-up phases, each timed and
// logged as "startup phase finished", then serving the HTTP API until the graceful shutdown, then
// the teardown. It must run on a multi-thread runtime; a failed start-up gives back what it
// acquired, latest first, and from the history load on drains the session's writers first.
#pragma once

#include <expected>

#include "daemon/startup/run_options.hpp"
#include "daemon/startup/startup_error.hpp"
#include "rt/task.hpp"

namespace ow::daemon {

rt::Task<std::expected<void, DaemonStartupError>> run_foreground_inner(RunOptions options);

}  // namespace ow::daemon

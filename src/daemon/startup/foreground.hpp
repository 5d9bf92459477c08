// The session daemon's main routine: one pass through the named start-up phases, each timed
// and logged as "startup phase finished". It must run on a multi-thread runtime; everything it
// acquired is released, latest first, when it returns.
#pragma once

#include <expected>

#include "daemon/startup/run_options.hpp"
#include "daemon/startup/startup_error.hpp"
#include "rt/task.hpp"

namespace ow::daemon {

// Phases 1 to 6: project path, working directory, runtime check, logging with the liveness
// watchdog, the listener and the credential.
rt::Task<std::expected<void, DaemonStartupError>> run_foreground_inner(RunOptions options);

}  // namespace ow::daemon

// The session's start-up shell capture may still run while the first request goes out: nothing
// needs its result before a tool runs, so the tool batch waits for it just before it builds the
// first call's context. One capture per process (an exec run or a daemon owns one session).
#pragma once

#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::shell_env {

// Registers the capture in flight; its sender turns true once the session's shell environment
// holds the result (or its fall-back). Replaces an earlier registration.
void begin_startup_shell_capture(rt::watch::Receiver<bool> captured);

// Returns once no capture is in flight: at once when none was registered, it has finished, or
// its sender is gone.
rt::Task<void> await_startup_shell_capture();

}  // namespace ow::daemon::shell_env

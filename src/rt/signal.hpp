// Process signals: SIGPIPE ignored (writes to a closed pipe or socket fail with EPIPE instead of
// killing the process), SIGINT and SIGTERM delivered as awaitable events.
#pragma once

namespace ow::rt {

// Ignores SIGPIPE for the whole process. Idempotent; every Runtime calls it.
void ignore_sigpipe();

}  // namespace ow::rt

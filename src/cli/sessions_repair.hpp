// `ostrawind sessions repair <SESSION_ID>`: mends a session's damaged history log so that the
// session can be resumed. Indexes out of order are renumbered in place; any other damage is
// cut off before its first damaged line. Either way the log as it was stays beside it.
#pragma once

#include "cli/cli_types.hpp"

namespace ow::cli {

// Writes the outcome to standard output (repaired, recovered, already valid) or standard
// error (refused, failed) and answers the exit status: 0 or 1.
int run_sessions_repair(const SessionsArgs& args);

}  // namespace ow::cli

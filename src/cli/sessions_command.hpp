// `ostrawind sessions`: the live sessions with their terminal attachment (records of gone daemons
// swept on the way), every stored session with `--all` (read only), and `sessions repair`.
#pragma once

#include "cli/cli_types.hpp"

namespace ow::cli {

// 0 or 1; a listing failure is printed as the shared error report.
int run_sessions_command(const SessionsArgs& args);

}  // namespace ow::cli

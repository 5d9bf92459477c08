// Whether the session runs with nobody at a terminal to ask (`ostrawind exec`). The registry
// record says so; every hook environment, tool context and headless check reads it from there,
// so that the turn, compaction and sub-agent hooks of one session agree.
#pragma once

namespace ow::daemon::state {

class AppState;

bool session_non_interactive(const AppState& app);

}  // namespace ow::daemon::state

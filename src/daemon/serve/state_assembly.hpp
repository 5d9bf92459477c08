// Phases 16 to 23 of the main routine: the application state is built, wired with what the
// earlier phases gathered, given the project variables, the shell environment, the skill,
// facet and sub-agent registries, the start-up facet and launch selection and the .agentblock
// checker; then the stored session is restored into it.
#pragma once

#include "daemon/serve/session_phases.hpp"
#include "rt/task.hpp"

namespace ow::daemon::serve {

// Phase 16 and the two installs that follow it.
PhaseResult app_state_construction(StartupContext& ctx);
// Phases 17 to 23; the skills load on the blocking pool.
rt::Task<PhaseResult> app_state_wiring(StartupContext* ctx);
// Awaits the history load and restore (phases 24 and 25); keeps the resume seed task's handle.
// Its error is returned unchanged, and the failure clean-up is the caller's.
rt::Task<PhaseResult> history_restore_handoff(StartupContext* ctx);

// The texts of the reserved tools listed in `disabled_tools`, in list order, once each entry.
std::vector<std::string> reserved_disabled_tools(const std::vector<std::string>& disabled_tools);

}  // namespace ow::daemon::serve

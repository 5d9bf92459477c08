// Phases 7 to 15 of the main routine: the session storage gate and, on resume, the identity
// checks; the process start token; providers, models and routes; the capability check; the
// title and registry record values; hooks; the permission rules; crash reporting. Each fills
// its part of the context or fails start-up with the phase's error.
#pragma once

#include <expected>

#include "daemon/serve/startup_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::serve {

using PhaseResult = std::expected<void, DaemonStartupError>;

// Phases 7 and 8.
PhaseResult session_storage_gate(StartupContext& ctx);
// Phase 9 to 15, in order.
PhaseResult process_start_token_phase(StartupContext& ctx);
PhaseResult provider_model_construction(StartupContext& ctx);
PhaseResult capability_validation(StartupContext& ctx);
// The default title comes from the project's repository, read on the blocking pool.
rt::Task<PhaseResult> source_control_session_title(StartupContext* ctx);
PhaseResult hook_loading(StartupContext& ctx);
PhaseResult permission_config_loading(StartupContext& ctx);
// Resolves the installation identifier and starts crash reporting when it is enabled.
rt::Task<PhaseResult> crash_reporting_init(StartupContext* ctx);

// Whether OSTRAWIND_DISABLE_CRASH_REPORTING leaves crash reporting on: only exactly "1" turns it off.
bool crash_reporting_enabled(bool configured, const char* disable_variable);

}  // namespace ow::daemon::serve

// The start-up shell environment of an exec run: bash prints its exported variables, aliases,
// functions and options once, with the configured init script sourced, and the dump becomes
// the session's shell environment; a capture that cannot run falls back to the process's own
// environment.
#pragma once

#include <optional>
#include <string>

#include "core/tool/tool_context.hpp"
#include "daemon/shell_process/screening.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::cli::exec {

inline constexpr std::string_view kShellCaptureScript =
    "declare -px && echo __ALIAS_BOUNDARY__ && alias -p && echo __FUNC_BOUNDARY__ && declare -f && echo "
    "__SHOPT_BOUNDARY__ && shopt -p";

// The outcome of the capture run: the error that kept it from running, or its exit status and
// standard output.
struct ShellCaptureRun {
  std::optional<std::string> spawn_error;
  std::optional<std::string> failed_status;   // set when the run ended unsuccessfully
  std::string stdout_bytes;
};

core::SessionShellEnv shell_env_from_output_result(const ShellCaptureRun& run);
// The process environment without the shell start-up names; no aliases, functions or options.
core::SessionShellEnv process_shell_env();

// Runs the capture in the project directory. Never fails; a capture still running after
// `limit` is killed and the process environment used instead.
rt::Task<core::SessionShellEnv> capture_startup_shell_env(std::filesystem::path project_dir,
                                                          daemon::shell_process::ShellBehavior behavior,
                                                          rt::Duration limit);

}  // namespace ow::cli::exec

// One bash process per command, yet the session behaves as if one shell lived on: a preamble
// replays the stored aliases, functions and shell options; after a successful command a suffix
// prints a boundary line and every exported variable (`declare -px`); the split cuts that capture
// off the visible output and parses it; the flow-back turns it into the session's next variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_delta.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/shell_process/screening.hpp"

namespace ow::daemon::shell_env {

using core::SessionShellEnv;
using shell_process::EnvMap;

inline constexpr std::string_view kShellExecTarget = "ostrawind_daemon::shell_exec";
inline constexpr std::string_view kEnvBoundary = "__ENV_BOUNDARY__\n";

enum class EnvCapturePolicy { Capture, Skip };

// aliases, functions and shopt, each non-empty one followed by a line feed.
std::string compose_shell_preamble_from_env(const SessionShellEnv& env);
// "{\n" preamble command "\n}\n__ostrawind_shell_status=$?\n" [capture suffix]
// "exit \"$__ostrawind_shell_status\"" (no final line feed).
std::string compose_shell_exec_script_for_policy(std::string_view preamble, std::string_view command,
                                                 EnvCapturePolicy policy);
std::string compose_shell_exec_script(std::string_view preamble, std::string_view command);

// The boundary of one run: "__ENV_BOUNDARY__", 32 random hex digits and a line feed. The
// command cannot know it before it runs, and the wrapper prints it after everything the
// command wrote, so only the last occurrence counts: a command (or a file it prints) that
// writes a boundary of its own cannot set the session's variables.
std::string fresh_env_boundary_line();
// As compose_shell_exec_script_for_policy, with `boundary_line` echoed before the capture, and
// alone by an EXIT trap when the command exits the shell before the wrapper's capture.
std::string compose_shell_exec_script_with_boundary(std::string_view preamble, std::string_view command,
                                                    EnvCapturePolicy policy, std::string_view boundary_line);

struct FlowbackEnvUpdate {
  std::optional<EnvMap> env;
  // One env_update delta for a present map (even an empty one carries nothing: none).
  std::vector<core::StateDelta> deltas() &&;
};

struct FlowbackEnvCapture {
  std::vector<std::string> removed;
  std::string_view stdout_bytes;   // borrowed: the visible part of the output
  std::uint64_t parsed_count = 0;
  std::optional<EnvMap> env;
  bool boundary_found = false;

  // Logs what the capture lost or lacked and keeps only the map.
  FlowbackEnvUpdate into_env_update(std::string_view call_id, std::string_view source) &&;
};

// Offset of the first boundary line ("__ENV_BOUNDARY__" and its line feed).
std::optional<std::size_t> find_env_boundary(std::string_view bytes);
std::string_view strip_env_section_from_stdout(std::string_view bytes);
FlowbackEnvCapture split_stdout_bytes_and_env_capture_for_policy(std::string_view bytes, EnvCapturePolicy policy);
FlowbackEnvCapture split_stdout_bytes_and_env_capture(std::string_view bytes);
// The Capture split with the boundary already located at `offset`.
FlowbackEnvCapture split_env_capture_at(std::string_view bytes, std::size_t offset,
                                        std::size_t boundary_size = kEnvBoundary.size());
// Offset of the last `boundary_line` (the wrapper's own).
std::optional<std::size_t> find_last_env_boundary(std::string_view bytes, std::string_view boundary_line);
FlowbackEnvCapture split_stdout_bytes_and_env_capture_with_boundary(std::string_view bytes, EnvCapturePolicy policy,
                                                                    std::string_view boundary_line);

EnvMap parse_declare_px_output(std::string_view text);

struct EnvFlowbackStats {
  std::uint64_t set = 0;
  std::uint64_t removed = 0;
  std::uint64_t preserved_on_guard = 0;
  friend bool operator==(const EnvFlowbackStats&, const EnvFlowbackStats&) = default;
};

// Applies the incoming map as a diff; a capture lacking more than half of the session's
// variables deletes none of them.
EnvFlowbackStats apply_env_flowback(EnvMap& env, const EnvMap& incoming);
// Puts back the floor's variables that `env` lacks; returns how many.
std::uint64_t apply_env_floor(EnvMap& env, const EnvMap& floor);

// The daemon's own environment without the shell start-up names.
EnvMap current_env_map();
// The session's shell environment at start-up. For now only the variables of current_env_map.
SessionShellEnv capture_shell_env();

}  // namespace ow::daemon::shell_env

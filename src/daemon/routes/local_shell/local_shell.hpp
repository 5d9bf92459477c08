// POST /local-shell: one bash command the developer typed in the interface (`!cmd` or
// `!!cmd`), run in the session's working directory with the session's shell environment, and
// its output answered. No turn starts. A shared command (`!!`) holds the turn slot while it
// runs and leaves its output and a reminder in the conversation for the agent's next turn;
// a plain one persists nothing and may run beside a turn. Neither changes the session's
// environment or working directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tool/tool_context.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/shell_process/screening.hpp"
#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

inline constexpr std::chrono::seconds kLocalShellTimeLimit{600};

// The route's refusals and failures; `text` is the shell error's or the history error's
// display text for `shell_failed` and `internal`.
struct LocalShellError {
  enum class Kind : std::uint8_t {
    durable_state_inconsistent,
    empty_command,
    turn_in_flight,
    backgrounding_ampersand,
    shell_failed,
    internal,
  };
  Kind kind = Kind::internal;
  std::string text;

  int status() const;
  std::string_view code() const;
  std::string message() const;
  httpd::Response response() const;
};

// What one run needs, each taken from the session beforehand.
struct LocalShellRunRequest {
  std::string command;   // trimmed
  std::string preamble;
  core::SessionShellEnv env;
  std::filesystem::path cwd;
  shell_process::ShellBehavior behavior;
  std::filesystem::path scripts_dir;
  std::chrono::nanoseconds timeout = kLocalShellTimeLimit;
};

struct LocalShellOutput {
  std::string stdout_text;   // at most the last 4096 bytes, from a character boundary
  std::string stderr_text;   // the last 4096 raw bytes, decoded
  std::optional<std::int32_t> exit_code;   // none when a signal ended the command
};

// Runs the command once; the shell run's error as its display text. Nothing the command does
// to its shell (variables, directory, options) outlives the run.
rt::Task<std::expected<LocalShellOutput, std::string>> run_local_shell(LocalShellRunRequest request);

// The route after its body was read: the answer, or the refusal. Every way out of a shared
// command gives the turn slot back.
rt::Task<std::expected<core::LocalShellResponse, LocalShellError>> answer_local_shell(
    std::shared_ptr<state::AppState> app, core::LocalShellRequest request);

}  // namespace ow::daemon::routes

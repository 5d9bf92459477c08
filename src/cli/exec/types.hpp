// The result and error of one exec run, and how the command's entry turns them into the
// process exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rt/clock.hpp"

namespace ow::cli::exec {

enum class ExecStatus : std::uint8_t { Success = 0, Failure = 1, Interrupted = 2 };

struct ExecOutcome {
  std::string session_id;
  ExecStatus status = ExecStatus::Success;
};

// 0, 1 or 130.
int exit_code(ExecStatus status);

class ExecError {
 public:
  enum class Kind : std::uint8_t {
    Message, ConfigLoad, DaemonWiring, ToolSetup, HookLoad, RegistryWrite, SessionIdAllocation, HistoryWrite, Io,
    EventDrain, EventDrainNoStderr, ShutdownDeadline, Json, Turn, ExtensionSetup
  };

  ExecError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}
  static ExecError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static ExecError shutdown_deadline(rt::Instant deadline, std::string text) {
    ExecError e(Kind::ShutdownDeadline, std::move(text));
    e.deadline_ = deadline;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  // Set only for ShutdownDeadline: the instant by which the runtime's shutdown must end.
  std::optional<rt::Instant> deadline() const { return deadline_; }
  // The kind's fixed text around the cause.
  std::string display() const;

 private:
  Kind kind_;
  std::string cause_;
  std::optional<rt::Instant> deadline_;
};

// The entry prints nothing for an error whose display starts with this.
inline constexpr std::string_view kDrainNoStderrPrefix = "exec event drain failed and stderr was unavailable:";

}  // namespace ow::cli::exec

#include "cli/exec/types.hpp"

namespace ow::cli::exec {

int exit_code(ExecStatus status) {
  switch (status) {
    case ExecStatus::Success:
      return 0;
    case ExecStatus::Failure:
      return 1;
    case ExecStatus::Interrupted:
      return 130;
  }
  return 1;
}

std::string ExecError::display() const {
  const char* prefix = "";
  switch (kind_) {
    case Kind::Message:
    case Kind::ShutdownDeadline:
      return cause_;
    case Kind::ConfigLoad: prefix = "config load failed: "; break;
    case Kind::DaemonWiring: prefix = "daemon startup wiring failed: "; break;
    case Kind::ToolSetup: prefix = "tool setup failed: "; break;
    case Kind::HookLoad: prefix = "hook load failed: "; break;
    case Kind::RegistryWrite: prefix = "session registry write failed: "; break;
    case Kind::SessionIdAllocation: prefix = "session ID allocation failed: "; break;
    case Kind::HistoryWrite: prefix = "history write failed: "; break;
    case Kind::Io: prefix = "io failed: "; break;
    case Kind::EventDrain: prefix = "exec event drain failed: "; break;
    case Kind::EventDrainNoStderr: prefix = "exec event drain failed and stderr was unavailable: "; break;
    case Kind::Json: prefix = "json failed: "; break;
    case Kind::Turn: prefix = "turn failed: "; break;
    case Kind::ExtensionSetup: prefix = "extension setup failed: "; break;
  }
  return prefix + cause_;
}

}  // namespace ow::cli::exec

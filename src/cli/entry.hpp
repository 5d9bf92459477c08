// The process entry shared by every role of the one executable, and the front end's start-up
// phases: the early answer of the metadata commands, the parse, the working-directory switch,
// the configuration gate, the command's log sink and the hand-over to dispatch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli {

// Picks the role (the tool-flow worker when OSTRAWIND_TOOL_FLOW_WORKER is present, even empty)
// and returns the process exit status.
int process_main(int argc, char** argv);

// The process-wide report of a failure nothing else caught: "Error: internal error: ...".
void install_error_reporter();

// The front end: the seven phases; returns dispatch's status, or that of the phase that ended it.
int run_cli(const std::vector<std::string>& arguments);

// True when `first` names a `print`-family or legacy metadata command (nine names, exact).
bool is_schema_early_escape_command(std::optional<std::string_view> first);

// The log sink a command runs with; nothing installed for most.
struct CommandTracing {
  std::optional<base::log::LogGuard> guard;
};
std::expected<CommandTracing, ErrorReport> init_command_tracing(const Cli& cli);

}  // namespace ow::cli

// The `daemon` command: its command line, and the foreground launch that resolves the
// directories, loads the configuration, checks the flags, runs the daemon's main routine on
// its own runtime and records a failed start-up for the front end that waits for it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/report.hpp"
#include "daemon/startup/run_options.hpp"

namespace ow::cli {

// `daemon` parsed on its own through the command tree. Parse failure: the parser's message
// (exit status 2). Help: the help text (exit status 0).
struct DaemonParseOutcome {
  std::optional<daemon::DaemonArgs> args;
  int exit_status = 0;
  std::string output;  // printed to standard output (help) or standard error (failure)
};
// `arguments` are those after "daemon"; the environment is consulted for the credential file.
DaemonParseOutcome parse_daemon_args(const std::vector<std::string>& arguments);

// "none" is the empty set; otherwise comma-separated, trimmed, empty pieces dropped.
std::set<std::string> parse_orchestrator_list(std::string_view text);

// Runs the launch; a failure is also recorded in the session's start-up status when the
// daemon was given its session.
CommandOutcome run_daemon_command(daemon::DaemonArgs args);

}  // namespace ow::cli

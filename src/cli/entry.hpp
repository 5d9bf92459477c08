// The program entry shared by every role of the one executable.
#pragma once

namespace ow::cli {

// Runs the command line and returns the process exit status.
int run_cli_entry(int argc, char** argv);

}  // namespace ow::cli

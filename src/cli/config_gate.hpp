// The first-run configuration gate of start-up: the program with no command, `exec`, `models`,
// `new` and a `daemon` started by hand (without --listener-fd) need a configuration file in the
// global or the project configuration directory. With both standard input and output on a
// terminal the configurator opens first, and the directories are looked at again afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli {

struct GateDirectories {
  std::filesystem::path global_dir;   // looked at first; named in the report
  std::filesystem::path project_dir;  // canonical when that succeeded
};

// Nothing when the gate does not apply to the command (or the current directory is unreadable
// where it is needed).
std::optional<GateDirectories> gate_directories(const Cli& cli);

// The root --config-dir, else the user configuration directory, else "<global-config-dir>".
std::filesystem::path gate_global_dir(const std::optional<std::filesystem::path>& config_dir);

// "No Ostrawind config was found. Run `ostrawind --config-dir {dir} config ui` from an
// interactive terminal, or edit config directly with `ostrawind --config-dir {dir} config edit --user`."
std::string no_config_found_error(std::string_view global_dir);

CommandOutcome first_run_config_gate(const Cli& cli);

}  // namespace ow::cli

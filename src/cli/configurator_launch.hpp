// Starting the configurator from the command line: `config ui` and the first-run gate both come
// here, so both get the same file operations and the same log.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/report.hpp"

namespace ow::cli {

// Runs the configurator on the user layer of `config_dir` (the user configuration directory
// when absent) with the configurator's log as the sink for the run's duration.
CommandOutcome launch_configurator(const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli

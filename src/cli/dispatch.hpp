// Command dispatch, the last step of start-up: each command to its handler, the handler's outcome
// to the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli {

int dispatch(Cli cli);

}  // namespace ow::cli

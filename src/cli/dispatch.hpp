// Command dispatch, the last step of start-up: each command to its handler, the handler's outcome
// to the exit status. The commands whose handlers are not in this build keep their grammar and
// help and answer "`ostrawind <command>` is not available in this build yet", with a way round
// where this build has one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli {

int dispatch(Cli cli);

// "`ostrawind config ui` is not available in this build yet", then `hint` on its own line.
ErrorReport not_available(std::string_view command_path, std::string_view hint = {});

}  // namespace ow::cli

// `ostrawind validate`: one skill, sub-agent or facet definition, found by name through the
// daemon's discovery tiers or given as a path, or every instruction file under a directory,
// checked with the daemon's own parsers without starting a daemon.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli::commands::validate {

// `config_dir` is the root `--config-dir`: with it, that directory is the only configuration.
CommandOutcome run(const ValidateArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli::commands::validate

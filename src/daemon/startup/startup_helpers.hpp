// Small decisions of the daemon's start-up: relative paths made absolute, the working
// directory, log rotation, the version text and the configuration precedence warnings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "config/daemon.hpp"
#include "config/effective_config.hpp"
#include "core/wire/state_entries.hpp"
#include "daemon/startup/run_options.hpp"

namespace ow::daemon {

// Joins every relative path option onto `base`: sessions and log directories, project path,
// configuration directories, todo directory, the extra definition directories, credential
// file, auth directory, bootstrap file and the hand-off log file (which would otherwise
// resolve against the project once the working directory changes).
void absolutize_run_opts_paths(RunOptions& options, const std::filesystem::path& base);

struct CwdOutcome {
  enum class Kind { already_at_root, changed, chdir_failed };
  Kind kind = Kind::already_at_root;
  base::FileError error;  // for chdir_failed
  std::string_view text() const;
};
// Leaves the directory alone when `start` equals the project component by component.
CwdOutcome normalize_process_cwd(const std::filesystem::path& project_root,
                                 const std::optional<std::filesystem::path>& start);

struct RotationParams {
  std::uint64_t max_bytes = 0;
  std::uint32_t keep = 0;
  friend bool operator==(const RotationParams&, const RotationParams&) = default;
};
// The block's values, each defaulting on its own (512 MiB and 2 files); none without a
// configuration.
RotationParams startup_rotation_params(const config::DaemonLoggingConfig* settings);
// The daemon block's level, "info" without one.
base::log::Level startup_log_level(const std::optional<config::EffectiveConfig>& config);
// The daemon block's logging settings, or null.
const config::DaemonLoggingConfig* startup_logging_settings(const std::optional<config::EffectiveConfig>& config);

// The package version ("0.10.2").
std::string_view build_version();

// The load's precedence warnings, in order.
std::vector<core::ConfigPrecedenceWarningInfo> config_precedence_warnings_from(const config::EffectiveConfig& config);

}  // namespace ow::daemon

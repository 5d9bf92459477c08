// One configuration reload of a running session from start to end: the re-read, staging, the
// commit and the record of a model-group degradation change. Both the route and the queued
// reload's task run it while they hold the turn slot; it never touches the slot itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "core/wire/reload_report.hpp"
#include "daemon/routes/reload/commit.hpp"
#include "daemon/routes/reload/error.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::config_reload {

struct ReloadLifecycleResult {
  core::ReloadResponse response;
  std::optional<PluginReloadApprovals> approvals;
};

// Panic texts of the two blocking steps of the load.
inline constexpr std::string_view kReadPanicPrefix = "config reload panicked in blocking task: ";
inline constexpr std::string_view kValidationPanicPrefix = "config validation panicked in blocking task: ";

// The re-read through the session's recorded configuration source: the files read and layered
// on one blocking task, then validated on another.
rt::Task<std::expected<ReloadedConfig, config::Error>> load_reload_config(std::shared_ptr<state::AppState> app);

rt::Task<std::expected<ReloadLifecycleResult, ReloadError>> run_reload_lifecycle(std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::routes::config_reload

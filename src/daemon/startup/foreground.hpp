// The first stretch of the session daemon's main routine: the project path, the working
// directory, the runtime check, logging with the runtime liveness watchdog, the listener and the
// credential, each timed and logged as "startup phase finished". What it acquired comes back in
// one value whose members are released latest first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/startup/run_options.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/startup_error.hpp"
#include "fenrock/wire/services.hpp"
#include "httpd/server.hpp"
#include "rt/clock.hpp"
#include "rt/watch.hpp"

namespace ow::telemetry {
class Guard;
}

namespace ow::daemon {

struct EarlyStartup {
  RunOptions options;   // paths absolute, the project path canonical where it could be
  // The routine keeps the sender; every task subscribes its own receiver.
  std::shared_ptr<rt::watch::Sender<bool>> shutdown_sender;
  std::optional<std::filesystem::path> process_cwd_at_start;
  rt::Instant startup_started;
  std::filesystem::path project_root;
  base::Timestamp started_at;
  std::uint32_t pid = 0;
  base::log::Level log_level = base::log::Level::info;
  std::optional<DaemonLogging> logging;
  // Trace export, with the `telemetry` block only; declared after logging so that it is shut
  // down while the log still takes its lines.
  std::shared_ptr<telemetry::Guard> telemetry;
  std::optional<runtime_liveness::WatchdogHandle> runtime_watchdog;
  // Raised by the dispatch metrics tick before each of its lines; the watchdog reads it.
  std::shared_ptr<std::atomic<bool>> logging_canary = std::make_shared<std::atomic<bool>>(false);
  // The watchdog's tick; the canary's line comes as often, so a working logger writes in each.
  std::chrono::milliseconds liveness_tick = runtime_liveness::kDefaultTickInterval;
  std::optional<httpd::Listener> listener;   // still blocking
  credential::DaemonCredential credential;
  auth::ExpectedToken bearer_token;
  // The document a Fenrock launch handed over, read once and its file removed; nothing when
  // the daemon was not launched so or the document was refused.
  std::optional<fenrock::wire::FenrockServicesBootstrap> fenrock_bootstrap;
};

// Phases 1 to 6. Must be called from a task of a multi-thread runtime; it starts the runtime
// tick and the liveness watchdog there.
std::expected<EarlyStartup, DaemonStartupError> run_early_phases(RunOptions options);

}  // namespace ow::daemon

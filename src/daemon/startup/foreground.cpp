#include "daemon/startup/foreground.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <optional>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/startup/listener.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/runtime_tick.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/startup/system_info.hpp"
#include "proc/open_file_limit.hpp"
#include "rt/rt.hpp"

namespace ow::daemon {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon";

std::optional<fs::path> current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
  return fs::path(buffer);
}

}  // namespace

rt::Task<std::expected<void, DaemonStartupError>> run_foreground_inner(RunOptions options) {
  using E = DaemonStartupError;
  rt::Clock& clock = rt::current_clock();
  // Entry.
  auto shutdown = rt::watch::channel<bool>(false);
  const std::optional<fs::path> process_cwd_at_start = current_directory();
  const rt::Instant startup_started = clock.now();
  (void)startup_started;  // the end of start-up is measured from here once the daemon serves
  auto open_files = proc::raise_open_file_limit();

  // Phase 1: canonicalize_project_path.
  const rt::Instant phase1 = clock.now();
  const fs::path requested = options.args.project_path;
  auto canonical = path_helpers::canonicalize_project_path(requested);
  const fs::path project_root = canonical ? *canonical : requested;
  const std::uint64_t phase1_ms = elapsed_ms(clock.now() - phase1);
  options.args.project_path = project_root;
  if (process_cwd_at_start) absolutize_run_opts_paths(options, *process_cwd_at_start);

  // Phase 2: normalize_process_cwd, before any other daemon task exists.
  const rt::Instant phase2 = clock.now();
  const CwdOutcome cwd_outcome = normalize_process_cwd(project_root, process_cwd_at_start);
  const std::uint64_t phase2_ms = elapsed_ms(clock.now() - phase2);

  // Phase 3: runtime_guard_check; its timer runs until its event, after logging exists.
  const rt::Instant phase3 = clock.now();
  if (!rt::check_multi_thread_runtime()) co_return std::unexpected(E{E::RuntimeNotMultiThread{}});
  const base::Timestamp started_at = base::Timestamp::from_system(clock.utc_now());
  const auto pid = static_cast<std::uint32_t>(::getpid());

  // Phase 4: logging_init.
  const rt::Instant phase4 = clock.now();
  const base::log::Level level = startup_log_level(options.config);
  const StartupLogSource source = select_startup_log_source(options.args.log_file, options.log_dir, started_at, pid);
  const RotationParams rotation = startup_rotation_params(startup_logging_settings(options.config));
  auto logging = init_daemon_logging(source, level, rotation.max_bytes, rotation.keep);
  if (!logging) co_return std::unexpected(E{E::Logging{std::move(logging.error())}});
  for (const DeferredCatalogWarning& w : options.deferred_catalog_warnings)
    OW_LOG_WARN(kTarget, "dynamic catalog resolution failed before daemon logging started", {"provider", w.provider},
                {"code", w.code}, {"error", w.error});
  if (!canonical)
    OW_LOG_WARN(kTarget, "could not canonicalize project_path; storing as-is", {"requested", requested.string()},
                {"err", canonical.error().os_message()});
  OW_LOG_DEBUG(kTarget, "startup phase finished", {"phase", "canonicalize_project_path"}, {"elapsed_ms", phase1_ms},
               {"canonicalized", canonical.has_value()});
  if (cwd_outcome.kind == CwdOutcome::Kind::chdir_failed)
    OW_LOG_WARN(kTarget, "could not set daemon cwd to project root", {"err", cwd_outcome.error.os_message()});
  OW_LOG_DEBUG(kTarget, "startup phase finished", {"phase", "normalize_process_cwd"}, {"elapsed_ms", phase2_ms},
               {"changed", cwd_outcome.kind == CwdOutcome::Kind::changed}, {"outcome", cwd_outcome.text()});
  if (!open_files)
    OW_LOG_WARN(kTarget, "could not raise the open file limit", {"err", open_files.error().display()});

  auto probe = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto canary = std::make_shared<std::atomic<bool>>(false);
  runtime_liveness::WatchdogHandle runtime_watchdog = runtime_liveness::spawn(
      runtime_liveness::RuntimeLivenessConfig::for_daemon(
          runtime_liveness::liveness_path_for_log(logging->log_path), logging->log_path, logging->dropped_lines,
          logging->bytes_written, rt::Runtime::current(), probe, canary, shutdown.second));
  rt::spawn(runtime_tick(probe, shutdown.second), "runtime-tick");
  system_info::emit_daemon_environment(project_root, logging->log_path, pid, level);
  log_phase_elapsed("runtime_guard_check", phase3);
  OW_LOG_DEBUG(kTarget, "startup phase finished", {"phase", "logging_init"},
               {"elapsed_ms", elapsed_ms(clock.now() - phase4)}, {"log_level", base::log::level_name(level)});

  // Phase 5: listener_bind. The listener stays blocking until the daemon serves.
  const rt::Instant phase5 = clock.now();
  auto listener = build_listener(options.args);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  OW_LOG_INFO(kTarget, "ostrawind daemon listener bound", {"bound", listener->address()}, {"pid", pid});
  log_phase_elapsed("listener_bind", phase5);

  // Phase 6: credential_validation.
  const rt::Instant phase6 = clock.now();
  auto credential = credential::DaemonCredential::read_and_validate(options.args.credential_file);
  if (!credential) co_return std::unexpected(E{E::Credential{std::move(credential.error())}});
  auto decoded = base::base64url_decode(credential->token);
  if (!decoded)
    co_return std::unexpected(E{E::Credential{credential::CredentialError{
        credential::CredentialError::TokenNotBase64Url{std::move(decoded.error())}}}});
  const auth::ExpectedToken bearer_token = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
  log_phase_elapsed("credential_validation", phase6);

  // The session storage gate and everything after it continue from here; until then the
  // routine releases what it holds, latest first.
  co_return std::expected<void, DaemonStartupError>{};
}

}  // namespace ow::daemon

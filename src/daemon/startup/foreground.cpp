#include "daemon/startup/foreground.hpp"

#include "telemetry/provider.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/startup/auth.hpp"
#include "daemon/startup/bootstrap.hpp"
#include "daemon/startup/listener.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/runtime_tick.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/startup/system_info.hpp"
#include "proc/open_file_limit.hpp"
#include "rt/rt.hpp"
#include "rt/runtime.hpp"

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

// A positive whole number of milliseconds from a test setting; nothing when empty or not one.
std::optional<std::chrono::milliseconds> setting_ms(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// A test build's way to show a stalled runtime: after a first sleep, one task per worker blocks
// its worker until every worker is held, then all of them for `park`.
rt::Task<void> park_worker(std::shared_ptr<std::latch> all_held, std::chrono::milliseconds park) {
  all_held->arrive_and_wait();
  std::this_thread::sleep_for(park);
  OW_LOG_INFO(kTarget, "runtime worker released");
  co_return;
}

rt::Task<void> park_runtime_once(std::chrono::milliseconds after, std::chrono::milliseconds park) {
  co_await rt::sleep(after);
  const rt::RuntimeMetrics metrics = rt::Runtime::current()->metrics();
  const auto workers = static_cast<std::ptrdiff_t>(metrics.workers);
  auto all_held = std::make_shared<std::latch>(workers);
  OW_LOG_INFO(kTarget, "parking every runtime worker", {"workers", metrics.workers}, {"park_ms", park.count()});
  for (std::ptrdiff_t i = 0; i < workers; ++i) rt::spawn(park_worker(all_held, park), "park-runtime");
}

}  // namespace

std::expected<EarlyStartup, DaemonStartupError> run_early_phases(RunOptions options) {
  using E = DaemonStartupError;
  rt::Clock& clock = rt::current_clock();
  EarlyStartup out;
  // Entry.
  out.shutdown_sender = std::make_shared<rt::watch::Sender<bool>>(rt::watch::channel<bool>(false).first);
  out.process_cwd_at_start = current_directory();
  out.startup_started = clock.now();
  auto open_files = proc::raise_open_file_limit();

  // Phase 1: canonicalize_project_path.
  const rt::Instant phase1 = clock.now();
  const fs::path requested = options.args.project_path;
  auto canonical = path_helpers::canonicalize_project_path(requested);
  out.project_root = canonical ? *canonical : requested;
  const std::uint64_t phase1_ms = elapsed_ms(clock.now() - phase1);
  options.args.project_path = out.project_root;
  if (out.process_cwd_at_start) absolutize_run_opts_paths(options, *out.process_cwd_at_start);

  // Phase 2: normalize_process_cwd, before any other daemon task exists.
  const rt::Instant phase2 = clock.now();
  const CwdOutcome cwd_outcome = normalize_process_cwd(out.project_root, out.process_cwd_at_start);
  const std::uint64_t phase2_ms = elapsed_ms(clock.now() - phase2);

  // Phase 3: runtime_guard_check; its timer runs until its event, after logging exists.
  const rt::Instant phase3 = clock.now();
  if (!rt::check_multi_thread_runtime()) return std::unexpected(E{E::RuntimeNotMultiThread{}});
  out.started_at = base::Timestamp::from_system(clock.utc_now());
  out.pid = static_cast<std::uint32_t>(::getpid());

  // Phase 4: logging_init.
  const rt::Instant phase4 = clock.now();
  out.log_level = startup_log_level(options.config);
  const StartupLogSource source =
      select_startup_log_source(options.args.log_file, options.log_dir, out.started_at, out.pid);
  const RotationParams rotation = startup_rotation_params(startup_logging_settings(options.config));
  auto logging = init_daemon_logging(source, out.log_level, rotation.max_bytes, rotation.keep);
  if (!logging) return std::unexpected(E{E::Logging{std::move(logging.error())}});
  out.logging.emplace(std::move(*logging));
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

  if (options.config && options.config->telemetry) {
    std::shared_ptr<telemetry::TracerProvider> provider =
        telemetry::init_telemetry(*options.config->telemetry, telemetry::ExecutionMode::daemon, OW_VERSION);
    telemetry::set_process_provider(provider);
    out.telemetry = std::make_shared<telemetry::Guard>(std::move(provider));
  }

  const DaemonLogging& logs = *out.logging;
  auto probe = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto liveness = runtime_liveness::RuntimeLivenessConfig::for_daemon(
      runtime_liveness::liveness_path_for_log(logs.log_path), logs.log_path, logs.dropped_lines, logs.bytes_written,
      rt::Runtime::current(), probe, out.logging_canary, out.shutdown_sender->subscribe());
  if (auto tick = setting_ms(build_settings::liveness_tick_ms())) liveness.tick_interval = *tick;
  out.liveness_tick = liveness.tick_interval;
  // The probe moves at least twice per watchdog tick.
  const auto probe_period = std::clamp<std::chrono::milliseconds>(liveness.tick_interval / 2, 1ms, kRuntimeTickPeriod);
  out.runtime_watchdog.emplace(runtime_liveness::spawn(std::move(liveness)));
  rt::spawn(runtime_tick(probe, out.shutdown_sender->subscribe(), probe_period), "runtime-tick");
  if (auto park = setting_ms(build_settings::park_runtime_ms())) rt::spawn(park_runtime_once(1s, *park), "park-runtime");
  system_info::emit_daemon_environment(out.project_root, logs.log_path, out.pid, out.log_level);
  log_phase_elapsed("runtime_guard_check", phase3);
  OW_LOG_DEBUG(kTarget, "startup phase finished", {"phase", "logging_init"},
               {"elapsed_ms", elapsed_ms(clock.now() - phase4)}, {"log_level", base::log::level_name(out.log_level)});

  // Phase 5: listener_bind. The listener stays blocking until the daemon serves.
  const rt::Instant phase5 = clock.now();
  auto listener = OW_TRY(build_listener(options.args));
  OW_LOG_INFO(kTarget, "ostrawind daemon listener bound", {"bound", listener.address()}, {"pid", out.pid});
  out.listener.emplace(std::move(listener));
  log_phase_elapsed("listener_bind", phase5);

  // Phase 6: credential_validation.
  const rt::Instant phase6 = clock.now();
  auto credential = credential::DaemonCredential::read_and_validate(options.args.credential_file);
  if (!credential) return std::unexpected(E{E::Credential{std::move(credential.error())}});
  auto decoded = base::base64url_decode(credential->token);
  if (!decoded)
    return std::unexpected(E{E::Credential{credential::CredentialError{
        credential::CredentialError::TokenNotBase64Url{std::move(decoded.error())}}}});
  out.credential = std::move(*credential);
  out.bearer_token = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
  log_phase_elapsed("credential_validation", phase6);
  // A daemon launched by Fenrock: its one-time bootstrap document. Never stops the start-up.
  if (const auto& file = options.args.fenrock_services_bootstrap_file)
    out.fenrock_bootstrap = bootstrap::take_bootstrap(*file);
  out.options = std::move(options);
  return out;
}

}  // namespace ow::daemon

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/runtime_tick.hpp"
#include "rt/rt.hpp"
#include "daemon/startup/startup_error.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/startup/system_info.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon {
namespace {

namespace fs = std::filesystem;
using session_history::testing::mode_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;

TEST(DaemonLogging, NamesItsOwnFileWithoutColons) {
  const base::Timestamp started{1'797'403'847, 123'000'000};  // 2026-12-16T06:50:47.123Z
  EXPECT_EQ(log_path("/logs", started, 4711), fs::path("/logs/2026-12-16T06-50-47Z-4711.log"));
  EXPECT_EQ(select_startup_log_source(std::nullopt, "/logs", started, 4711),
            (StartupLogSource{StartupLogSource::Kind::Generated, "/logs/2026-12-16T06-50-47Z-4711.log"}));
  EXPECT_EQ(select_startup_log_source(fs::path("/x/handed.log"), "/logs", started, 4711),
            (StartupLogSource{StartupLogSource::Kind::HandedOff, "/x/handed.log"}));
  EXPECT_EQ(runtime_liveness::liveness_path_for_log("/logs/2026-12-16T06-50-47Z-4711.log"),
            fs::path("/logs/2026-12-16T06-50-47Z-4711.liveness.jsonl"));
  EXPECT_EQ(runtime_liveness::liveness_path_for_log("daemon.log"), fs::path("daemon.liveness.jsonl"));
}

TEST(DaemonLogging, FilterKeepsDispatchMetricsAndQuietsLibraryTargets) {
  EXPECT_EQ(filter_directive_for_level(base::log::Level::error),
            "error,ostrawind_daemon::dispatch_metrics=info,rt=warn,ostrawind_daemon::project_walk=warn,"
            "ostrawind_daemon::web::html=warn");
  const base::log::Filter filter = filter_for_level(base::log::Level::error).value();
  EXPECT_TRUE(filter.enabled(base::log::Level::info, "ostrawind_daemon::dispatch_metrics"));
  EXPECT_FALSE(filter.enabled(base::log::Level::info, "ostrawind_daemon"));
  const base::log::Filter trace = filter_for_level(base::log::Level::trace).value();
  EXPECT_TRUE(trace.enabled(base::log::Level::trace, "ostrawind_daemon::startup_status"));
  EXPECT_FALSE(trace.enabled(base::log::Level::info, "rt"));
  EXPECT_TRUE(trace.enabled(base::log::Level::warn, "rt::blocking"));
}

TEST(DaemonLogging, PhaseTimesAreTruncatedMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(elapsed_ms(microseconds(1'999'600)), 1999u);
  EXPECT_EQ(elapsed_ms(nanoseconds(999'999)), 0u);
}

TEST(DaemonLogging, SetUpFailuresInstallNothing) {
  TempDir dir;
  const fs::path existing = dir / "logs" / "handed.log";
  fs::create_directories(existing.parent_path());
  spit(existing, "");
  ::chmod(existing.c_str(), 0644);
  auto mismatch = init_daemon_logging({StartupLogSource::Kind::HandedOff, existing}, base::log::Level::info, 0, 2);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "handed-off log path " + existing.string() +
                " is not the file stdio was dup2'ed onto; refusing to install the log subscriber (daemonizer handoff "
                "identity mismatch)");
  EXPECT_EQ(mode_of(existing), 0600u);  // opened (and corrected) before the check
  EXPECT_EQ(mode_of(existing.parent_path()), 0700u);

  fs::create_symlink(existing, dir / "logs" / "link.log");
  auto link = init_daemon_logging({StartupLogSource::Kind::Generated, dir / "logs" / "link.log"},
                                  base::log::Level::info, 0, 2);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), "failed to open log file " + (dir / "logs" / "link.log").string() +
                                        ": Too many levels of symbolic links (os error 40)");

  // The directory is secured through a descriptor that refuses a link.
  fs::create_directory_symlink(dir / "logs", dir / "linked-dir");
  auto linked_dir = init_daemon_logging({StartupLogSource::Kind::Generated, dir / "linked-dir" / "d.log"},
                                        base::log::Level::info, 0, 2);
  ASSERT_FALSE(linked_dir);
  EXPECT_TRUE(linked_dir.error().display().starts_with("failed to create log directory " +
                                                        (dir / "linked-dir").string() + ": "));

  // Nothing was installed: a generated log starts, and a second one is refused.
  auto first = init_daemon_logging({StartupLogSource::Kind::Generated, dir / "new" / "d.log"}, base::log::Level::info,
                                   0, 2);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new" / "d.log"), 0600u);
  auto second = init_daemon_logging({StartupLogSource::Kind::Generated, dir / "new" / "e.log"}, base::log::Level::info,
                                    0, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "tracing subscriber already initialized");
  OW_LOG_INFO("ostrawind_daemon", "through the file");
  EXPECT_TRUE(update_log_level(base::log::Level::error));
  OW_LOG_INFO("ostrawind_daemon", "filtered out");
  OW_LOG_INFO("ostrawind_daemon::dispatch_metrics", "dispatch metrics tick");
  first = std::unexpected(LogError{LogError::AlreadyInitialized{}});  // releasing drains the writer
  const std::string written = slurp(dir / "new" / "d.log");
  EXPECT_NE(written.find("through the file"), std::string::npos);
  EXPECT_EQ(written.find("filtered out"), std::string::npos);
  EXPECT_NE(written.find("dispatch metrics tick"), std::string::npos);
  EXPECT_EQ(update_log_level(base::log::Level::info).error().display(), "tracing subscriber already initialized");
}

TEST(StartupHelpers, RelativeOptionsAreMadeAbsolute) {
  RunOptions options;
  options.args.credential_file = "cred/credential.json";
  options.args.log_file = "daemon.log";
  options.args.project_path = "/abs/project";
  options.args.skills_dirs = {"skills", "/abs/skills"};
  options.args.auth_dir = "auth";
  absolutize_run_opts_paths(options, "/start");
  EXPECT_EQ(options.args.credential_file, fs::path("/start/cred/credential.json"));
  EXPECT_EQ(options.args.log_file, fs::path("/start/daemon.log"));
  EXPECT_EQ(options.args.project_path, fs::path("/abs/project"));
  EXPECT_EQ(options.args.skills_dirs, (std::vector<fs::path>{"/start/skills", "/abs/skills"}));
  EXPECT_EQ(options.args.auth_dir, fs::path("/start/auth"));
  EXPECT_EQ(options.args.todo_dir, std::nullopt);
}

TEST(StartupHelpers, TheWorkingDirectoryChangesOnlyWhenItMust) {
  TempDir dir;
  const fs::path project = fs::canonical(dir.path());
  const fs::path before = fs::current_path();
  EXPECT_EQ(normalize_process_cwd(project, project / "." / "").text(), "already_at_root");
  EXPECT_EQ(fs::current_path(), before);
  const CwdOutcome failed = normalize_process_cwd(project / "missing", before);
  EXPECT_EQ(failed.text(), "chdir_failed");
  EXPECT_EQ(failed.error.os_message(), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_EQ(normalize_process_cwd(project, std::nullopt).text(), "changed");
  EXPECT_EQ(fs::current_path(), project);
  fs::current_path(before);
}

TEST(StartupHelpers, RotationDefaultsApplyPerValue) {
  config::DaemonLoggingConfig keep_only;
  keep_only.rotation_keep = 5;
  config::DaemonLoggingConfig off;
  off.rotation_max_bytes = 0;
  EXPECT_EQ(startup_rotation_params(nullptr), (RotationParams{536870912, 2}));
  EXPECT_EQ(startup_rotation_params(&keep_only), (RotationParams{536870912, 5}));
  EXPECT_EQ(startup_rotation_params(&off), (RotationParams{0, 2}));
  EXPECT_EQ(startup_log_level(std::nullopt), base::log::Level::info);
  EXPECT_EQ(build_version(), "0.10.2");
}

TEST(StartupHelpers, PrecedenceWarningsKeepTheirOrder) {
  config::EffectiveConfig effective;
  effective.diagnostics = {config::ConfigDiagnostic::warning("a", "unrelated"),
                           config::ConfigDiagnostic::make("b", "an error")};
  EXPECT_TRUE(config_precedence_warnings_from(effective).empty());
}

TEST(StartupErrors, FixedTexts) {
  using E = DaemonStartupError;
  EXPECT_EQ(E{E::RuntimeNotMultiThread{}}.display().size(), 154u);
  EXPECT_EQ(E{E::ConfigResolution{"startup model selection 'x': no"}}.display(),
            "config resolution: startup model selection 'x': no");
  EXPECT_EQ((E{E::InvalidListenerFd{base::FileError{"getsockname", {}, EBADF}}}.display()),
            "listener_fd is not a valid TcpListener: Bad file descriptor (os error 9)");
  EXPECT_EQ((E{E::ServeFailed{base::FileError{"accept", {}, EMFILE}}}.display()),
            "beast serve failed: Too many open files (os error 24)");
  EXPECT_EQ((E{E::Port{httpd::PortError{httpd::PortError::Kind::bind_specific, 80, {"bind", {}, EACCES}}}}.report()),
            "failed to bind specific port 80: Permission denied (os error 13)\n\nCaused by:\n    Permission denied "
            "(os error 13)");
}

TEST(SystemInfo, ReleaseFilesAndContainerEvidence) {
  const auto parsed = system_info::parse_release_text(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME='Debian'\nVERSION_ID=\"12\nBAD LINE\n  ID = debian  \n"
      "ID=twice\n");
  EXPECT_EQ(parsed.at("PRETTY_NAME"), "Debian GNU/Linux 12");
  EXPECT_EQ(parsed.at("NAME"), "Debian");
  EXPECT_EQ(parsed.at("VERSION_ID"), "\"12");  // a quote only at the start stays
  EXPECT_EQ(parsed.at("ID"), "twice");
  EXPECT_EQ(parsed.count("BAD LINE"), 0u);
  EXPECT_TRUE(system_info::read_release_file("/nonexistent/os-release").empty());

  const auto evidence = system_info::container_evidence_from(
      false, false, {"0::/kubepods/containerd/abc", "1:name=x:/kubepods/containerd/abc"});
  EXPECT_EQ(evidence, (std::vector<std::string>{"cgroup:containerd", "cgroup:kubepods"}));
  EXPECT_EQ(system_info::container_runtime_hint(evidence), "containerd");
  const auto docker = system_info::container_evidence_from(true, false, {});
  EXPECT_EQ(docker, (std::vector<std::string>{"/.dockerenv"}));
  EXPECT_EQ(system_info::container_runtime_hint(docker), std::nullopt);

  const auto here = system_info::collect();
  EXPECT_EQ(here.os_family, "linux");
  EXPECT_EQ(here.memory_total_bytes, std::nullopt);
  EXPECT_TRUE(here.kernel_version.has_value());
  EXPECT_EQ(here.container_detected, !here.container_evidence.empty());
}

// What every runtime liveness watchdog promises its holder.
class WatchdogContract : public ::testing::TestWithParam<std::function<runtime_liveness::WatchdogHandle()>> {};

TEST_P(WatchdogContract, DisarmsOnceAndOnRelease) {
  auto handle = GetParam()();
  EXPECT_EQ(handle.disarmed_reason(), std::nullopt);
  handle.disarm("serve_exited");
  handle.disarm("again");
  EXPECT_EQ(handle.disarmed_reason(), "serve_exited");
  auto moved = std::move(handle);
  EXPECT_EQ(moved.disarmed_reason(), "serve_exited");
}

INSTANTIATE_TEST_SUITE_P(Threads, WatchdogContract, ::testing::Values([] {
                           static TempDir dir;
                           auto shutdown = rt::watch::channel<bool>(false);
                           return runtime_liveness::spawn(runtime_liveness::RuntimeLivenessConfig::for_daemon(
                               dir.path() / "d.liveness.jsonl", dir.path() / "d.log", nullptr, nullptr, nullptr,
                               nullptr, nullptr, shutdown.second));
                         }));

}  // namespace
}  // namespace ow::daemon

namespace ow::daemon {
namespace {

rt::Task<std::uint64_t> ticks_after(std::shared_ptr<std::atomic<std::uint64_t>> counter, rt::Duration wait) {
  co_await rt::sleep(wait);
  co_return counter->load();
}

TEST(RuntimeTick, CountsEveryPeriodUntilShutdown) {
  rt::TestRuntime runtime;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto shutdown = rt::watch::channel<bool>(false);
  auto task = runtime.spawn(runtime_tick(counter, shutdown.second));
  using namespace std::chrono_literals;
  EXPECT_EQ(runtime.block_on(ticks_after(counter, 3 * kRuntimeTickPeriod + kRuntimeTickPeriod / 2)), 4u);  // 0, 1, 2 and 3 periods
  shutdown.first.send_replace(true);
  EXPECT_TRUE(runtime.block_on(task.join()).has_value());
  const auto stopped = counter->load();
  EXPECT_EQ(runtime.block_on(ticks_after(counter, 2 * kRuntimeTickPeriod)), stopped);

  auto gone = rt::watch::channel<bool>(false);
  auto orphan = runtime.spawn(runtime_tick(counter, gone.second));
  { auto sender = std::move(gone.first); }  // the sender goes away
  EXPECT_TRUE(runtime.block_on(orphan.join()).has_value());
}

}  // namespace
}  // namespace ow::daemon

// The real `ostrawind daemon`, spawned the way the daemonizer leaves it: the listener as
// descriptor 3, standard output and error on the log file it is told about.
#include "cli/daemon_command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include "base/record/api.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/test_sockets.hpp"
#include "session_history/testing.hpp"
#include "providers/testing/scripted_config.hpp"

extern char** environ;

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using session_history::testing::lines_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;
using httpd::testing::listening_socket;
using httpd::testing::local_port;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "daemon:\n  log_level: debug\n";

class daemon_frame : public ::testing::Test {
 protected:
  daemon_frame() {
    fs::create_directories(project() / ".ostrawind");
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    fs::create_directories(session_dir());
    ::chmod(session_dir().c_str(), 0700);
    daemon::credential::DaemonCredential::generate().write_to_file(credential()).value();
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path sessions() const { return dir_ / "sessions"; }
  fs::path session_dir() const { return sessions() / "0k3a9z-amber"; }
  fs::path credential() const { return session_dir() / "credential.json"; }
  fs::path log_file() const { return dir_ / "logs" / "daemon.log"; }

  // Runs the daemon with `listener` as descriptor 3 (none when negative) and standard output
  // and error appended to log_file(); returns its exit status.
  int run(std::vector<std::string> args, int listener) {
    fs::create_directories(log_file().parent_path());
    // An empty global configuration directory: the user's own configuration stays out of it.
    fs::create_directories(dir_ / "global");
    std::vector<std::string> argv{OW_BINARY,          "daemon",      "--harness-type",        "tui",
                                  "--sessions-dir",   sessions().string(), "--log-dir",       (dir_ / "logs").string(),
                                  "--global-config-dir", (dir_ / "global").string()};
    if (std::find(args.begin(), args.end(), "--project-dir") == args.end()) {
      argv.push_back("--project-dir");
      argv.push_back(project().string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (listener >= 0) posix_spawn_file_actions_adddup2(&actions, listener, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, OW_BINARY, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    // A daemon that gets as far as serving is told to stop: SIGTERM once serving began.
    bool stopped = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        stopped = true;
      } else if (!stopped && slurp(log_file()).find("\"phase\":\"beast_serve_begin\"") != std::string::npos) {
        ::kill(pid, SIGTERM);
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  struct Outcome {
    int status = -1;
    std::uint16_t port = 0;  // of the listener handed over
    std::string log;
  };
  // Runs with a listener on `host` as descriptor 3 and the hand-off log file.
  Outcome run_with_listener(const char* host, std::vector<std::string> args) {
    const int listener = listening_socket(host);
    if (listener < 0) return {};
    const std::vector<std::string> handoff{"--listener-fd", "3", "--log-file", log_file().string()};
    args.insert(args.begin(), handoff.begin(), handoff.end());
    Outcome outcome{-1, local_port(listener), {}};
    outcome.status = run(std::move(args), listener);
    ::close(listener);
    outcome.log = slurp(log_file());
    return outcome;
  }

  // The `phase` of every "startup phase finished" line, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp(log_file()))) {
      if (line.find("\"startup phase finished\"") == std::string::npos) continue;
      const auto at = line.find("\"phase\":\"") + 9;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(daemon_frame, LogsItsFirstPhasesInOrder) {
  const auto [status, port, log] = run_with_listener("127.0.0.1", {"--credential-file", credential().string()});
  ASSERT_EQ(status, 0) << log;
  const std::vector<std::string> seen = phases();
  ASSERT_GE(seen.size(), 6u) << log;
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"canonicalize_project_path", "normalize_process_cwd", "runtime_guard_check",
                                      "logging_init", "listener_bind", "credential_validation"}));
  // The environment report comes after the first two phase events and before the third.
  const auto environment = log.find("\"daemon environment\"");
  EXPECT_LT(log.find("normalize_process_cwd"), environment);
  EXPECT_LT(environment, log.find("runtime_guard_check"));
  EXPECT_NE(log.find("\"message\":\"ostrawind daemon listener bound\",\"bound\":\"127.0.0.1:" + std::to_string(port) + "\""),
            std::string::npos);
  EXPECT_NE(log.find("\"outcome\":\"changed\""), std::string::npos);
  for (const std::string& line : lines_of(log)) EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
}

TEST_F(daemon_frame, AMissingProjectIsWarnedAboutAndStartUpGoesOn) {
  const fs::path missing = dir_ / "gone";
  const auto [status, port, log] =
      run_with_listener("127.0.0.1", {"--credential-file", credential().string(), "--project-dir", missing.string(),
                                      "--project-config-dir", (project() / ".ostrawind").string()});
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("\"could not canonicalize project_path; storing as-is\",\"requested\":\"" + missing.string() +
                     "\",\"err\":\"No such file or directory (os error 2)\""),
            std::string::npos)
      << log;
  // The phase's time depends on the machine's load; only its outcome is checked.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"("phase":"canonicalize_project_path","elapsed_ms":[0-9]+,"canonicalized":false)")))
      << log;
  EXPECT_NE(log.find("\"could not set daemon cwd to project root\""), std::string::npos);
  EXPECT_NE(log.find("\"changed\":false,\"outcome\":\"chdir_failed\""), std::string::npos);
  EXPECT_EQ(phases().back(), "beast_serve_begin") << "start-up went on to serving";
}

TEST_F(daemon_frame, ASymlinkedCredentialFailsTheStartAndIsRecorded) {
  const fs::path link = session_dir() / "link.json";
  fs::create_symlink(credential(), link);
  const auto [status, port, log] =
      run_with_listener("127.0.0.1", {"--credential-file", link.string(), "--session-id", "0k3a9z-amber"});
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("Error: credential file is a symlink: " + link.string() + "\n"), std::string::npos) << log;
  auto recorded = daemon::startup_status::read(session_dir() / "startup.json");
  ASSERT_TRUE(recorded) << recorded.error().display();
  const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&recorded->v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, "credential file is a symlink: " + link.string());
  EXPECT_TRUE(failed->pid.has_value());
  EXPECT_EQ(failed->log_path, std::nullopt);
}

// The front end that spawned the daemon waits on the session's start-up status: a failure before
// the main routine runs must reach it there too, not only the log.
TEST_F(daemon_frame, AFailureBeforeTheMainRoutineIsRecordedForTheWaitingFrontEnd) {
  const fs::path project_file = project() / ".ostrawind" / "config.yaml";
  const struct {
    std::string name;
    std::string user_config;  // none when empty
    std::string project_config;
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {"refused configuration", kConfig,
       "models:\n  other: {provider: scripted, provider_name: tiny-2, class: full, context_window: 100000}\n", {},
       "models and defaults are user/global-only and may not be set by project config at " + project_file.string() +
           "; move them to user config or run `ostrawind config ui`"},
      {"misused flag", "", kConfig, {"--resume", "--skills-dir", "s"},
       "session definition directories cannot be changed on resume; they are restored from the session record"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(session_dir() / "startup.json");
    fs::create_directories(dir_ / "global");
    fs::remove(dir_ / "global" / "config.yaml");
    if (!row.user_config.empty()) spit(dir_ / "global" / "config.yaml", row.user_config);
    spit(project_file, row.project_config);
    std::vector<std::string> args{"--credential-file", credential().string(), "--session-id", "0k3a9z-amber"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto [status, port, log] = run_with_listener("127.0.0.1", args);
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("Error: " + row.message + "\n"), std::string::npos) << log;
    auto recorded = daemon::startup_status::read(session_dir() / "startup.json");
    ASSERT_TRUE(recorded) << recorded.error().display();
    const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&recorded->v);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, row.message);
    EXPECT_TRUE(failed->pid.has_value());
  }
}

TEST_F(daemon_frame, AListenerOffLoopbackIsRefused) {
  const auto [status, port, log] = run_with_listener("0.0.0.0", {"--credential-file", credential().string()});
  EXPECT_EQ(status, 1);
  EXPECT_NE(log.find("Error: listener_fd is not a valid TcpListener: inherited listener is not bound to loopback (got "
                     "0.0.0.0:" +
                     std::to_string(port) + ")"),
            std::string::npos)
      << log;
  EXPECT_EQ(phases().back(), "logging_init");
}

TEST_F(daemon_frame, RefusesMisusedFlags) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } rows[] = {
      {{"--log-file", "/x/daemon.log", "--credential-file", "c"}, 1,
       "Error: --log-file requires --listener-fd: it is a daemonizer-internal handoff, not a user-facing option\n"},
      {{"--resume", "--credential-file", "c"}, 1, "Error: --resume requires --session-id\n"},
      {{"--resume", "--session-id", "0k3a9z-amber", "--skills-dir", "s", "--credential-file", "c"}, 1,
       "Error: session definition directories cannot be changed on resume; they are restored from the session "
       "record\n"},
      {{"--permission-mode", "Standard", "--credential-file", "c"}, 2,
       "invalid permission mode \"Standard\"; expected standard, bypass, bypass_plus, or autonomous"},
      {{"--listener-fd", "-1", "--credential-file", "c"}, 1,
       "Error: listener_fd is not a valid TcpListener: Bad file descriptor (os error 9)\n"},
  };
  for (const auto& row : rows) {
    fs::remove(log_file());
    EXPECT_EQ(run(row.args, -1), row.status) << row.text;
    EXPECT_NE(slurp(log_file()).find(row.text), std::string::npos) << slurp(log_file());
  }
}

TEST(DaemonArgs, ParsesEveryOption) {
  ::setenv("OSTRAWIND_DAEMON_CREDENTIAL_FILE", "/env/credential.json", 1);
  auto parsed = parse_daemon_args({"--harness-type", "tui", "--project-dir", "p", "--listen", "0.0.0.0:7000",
                                   "--orchestrator", " tmux, ,zellij,tmux ", "--skills-dir", "a", "--skills-dir", "b",
                                   "--reasoning-effort", "high", "--permission-mode", "bypass_plus", "--resume",
                                   "--session-id", "0k3a9z-amber", "--isolated", "--listener-fd", "3"});
  ::unsetenv("OSTRAWIND_DAEMON_CREDENTIAL_FILE");
  ASSERT_TRUE(parsed.args) << parsed.output;
  const daemon::DaemonArgs& a = *parsed.args;
  EXPECT_EQ(a.credential_file, fs::path("/env/credential.json"));
  EXPECT_EQ(a.listen, "0.0.0.0:7000");
  EXPECT_EQ(a.skills_dirs, (std::vector<fs::path>{"a", "b"}));
  EXPECT_EQ(a.startup_reasoning_effort->as_str(), "high");
  EXPECT_EQ(a.startup_permission_mode, core::PermissionMonitorMode::bypass_plus);
  EXPECT_TRUE(a.resume && a.isolated);
  EXPECT_EQ(a.listener_fd, 3);
  EXPECT_EQ(parse_orchestrator_list(*a.orchestrator), (std::set<std::string>{"tmux", "zellij"}));
  EXPECT_TRUE(parse_orchestrator_list("none").empty());
  EXPECT_TRUE(parse_orchestrator_list("").empty());

  const struct {
    std::vector<std::string> args;
    std::string text;
  } failures[] = {
      {{"--project-dir", "p", "--credential-file", "c"}, "--harness-type is required"},
      {{"--harness-type", "t", "--credential-file", "c"}, "--project-dir is required"},
      {{"--harness-type", "t", "--project-dir", "p"}, "--credential-file is required"},
      {{"--harness-type", "t", "--project-dir", "p", "--credential-file", "c", "--listen", "localhost:1"},
       "invalid socket address syntax"},
      {{"--harness-type", "t", "--project-dir", "p", "--credential-file", "c", "--session-id", "nope"}, "--session-id: session id is missing the timestamp/word separator"},
      {{"--harness-type", "t", "--project-dir", "p", "--credential-file", "c", "--listener-fd", "x"}, "x"},
      {{"--harness-type", "t", "--project-dir", "p", "--credential-file", "c", "--project-dir", "q"}, "project-dir"},
  };
  for (const auto& row : failures) {
    auto failed = parse_daemon_args(row.args);
    EXPECT_FALSE(failed.args) << row.text;
    EXPECT_EQ(failed.exit_status, 2);
    EXPECT_NE(failed.output.find(row.text), std::string::npos) << failed.output;
  }
}

}  // namespace
}  // namespace ow::cli

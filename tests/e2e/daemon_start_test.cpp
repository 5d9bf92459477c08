// The real `ostrawind daemon` started the way the daemonizer leaves it: a loopback listener as
// descriptor 3, standard output and error on the hand-off log file, a 0600 credential in a 0700
// directory, and a private HOME and XDG tree. Probed with curl over real sockets.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "httpd/test_sockets.hpp"
#include "session_history/store.hpp"
#include "providers/testing/scripted_config.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon::session_resume::testing::v1_line_text;
using session_history::testing::lines_of;
using session_history::testing::TempDir;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "daemon:\n  log_level: debug\n";

const std::vector<std::string> kPhaseTable = {
    "canonicalize_project_path", "normalize_process_cwd",   "runtime_guard_check",
    "logging_init",              "listener_bind",           "credential_validation",
    "session_storage_gate",      "session_identity_resume_validation", "process_start_token",
    "provider_model_construction", "capability_validation", "source_control_session_title",
    "hook_loading",              "permission_config_loading", "crash_reporting_init",
    "app_state_construction",    "project_vars_loading",    "app_state_wiring",
    "shell_env_capture",         "skill_registry_load",     "facet_registry_load",
    "subagent_registry_load",    "agentblock_checker_setup", "session_history_load",
    "facet_model_restoration",   "agents_context_global",   "agents_context_ancestor",
    "agents_context_project_root", "router_construction",   "registry_write",
    "background_task_spawns",    "dispatch_actor_spawn",    "cache_warming_supervisor_spawn",
    "startup_turn",              "source_control_seed_spawn", "mcp_connection_tasks",
    "listener_nonblocking_ready", "plugin_lifecycle_spawn", "beast_serve_begin",
};

const core::SessionId& sid() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}

// Output of a command run through the shell, or nothing when it could not run.
std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) == -1) return std::nullopt;
  return out;
}

void write_session(const fs::path& sessions, const fs::path& project, std::size_t count, std::size_t bytes);

class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (listener_ >= 0) ::close(listener_);
  }

  // Spawns the daemon; `log` receives its standard output and error.
  bool start(std::vector<std::string> args, const fs::path& log, const std::vector<std::string>& env) {
    listener_ = httpd::testing::listening_socket("127.0.0.1");
    if (listener_ < 0) return false;
    port_ = httpd::testing::local_port(listener_);
    std::vector<std::string> argv{OW_BINARY, "daemon", "--listener-fd", "3", "--log-file", log.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, listener_, 3);
    const int rc = ::posix_spawn(&pid_, OW_BINARY, &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(listener_);   // the daemon holds its own copy
    listener_ = -1;
    return rc == 0;
  }

  // The exit status, or 128 + the signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The exit status within `limit`, or nothing while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  void signal(int number) const { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool reaped_ = false;
};

class daemon_start : public ::testing::Test {
 public:
  daemon_start() {
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind"})
      fs::create_directories(dir_ / d);
    spit(dir_ / "project" / ".ostrawind" / "config.yaml", kConfig);
    fs::create_directories(credential_dir());
    ::chmod(credential_dir().c_str(), 0700);
    credential_ = daemon::credential::DaemonCredential::generate();
    credential_.write_to_file(credential()).value();
  }

  fs::path sessions() const { return dir_ / "sessions"; }
  fs::path session_dir() const { return dir_ / "sessions-v1" / sid().as_str(); }
  fs::path credential_dir() const { return dir_ / "credentials"; }
  fs::path credential() const { return credential_dir() / "credential.json"; }
  fs::path project() const { return dir_ / "project"; }

  std::vector<std::string> environment() const {
    return {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "xdg/config").string(),
            "XDG_DATA_HOME=" + (dir_ / "xdg/data").string(), "XDG_CACHE_HOME=" + (dir_ / "xdg/cache").string(),
            "PATH=/usr/local/bin:/usr/bin:/bin"};
  }
  std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--harness-type",  "tui",
                                  "--sessions-dir",  sessions().string(),
                                  "--log-dir",       (dir_ / "logs").string(),
                                  "--global-config-dir", (dir_ / "global").string(),
                                  "--project-dir",   project().string(),
                                  "--credential-file", credential().string(),
                                  "--session-id",    sid().as_str()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Waits for startup.json to say ready (the daemon serves from then on).
  bool wait_ready(Daemon& daemon) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto status = daemon::startup_status::read(session_dir() / "startup.json");
      if (status && std::holds_alternative<daemon::startup_status::StartupStatus::Ready>(status->v)) return true;
      if (daemon.wait_for(10ms)) return false;
    }
    return false;
  }

  // curl's body then the status code on a line of its own.
  std::string curl_health(std::uint16_t port, bool with_token) const {
    std::string command = "curl -s --http1.1 ";
    if (with_token) command += "-H 'Authorization: Bearer " + credential_.token + "' ";
    command += "-w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/health";
    return run_command(command).value_or("curl failed");
  }

  static std::vector<std::string> phases(const fs::path& log) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp(log))) {
      if (line.find("\"startup phase finished\"") == std::string::npos) continue;
      const auto at = line.find("\"phase\":\"") + 9;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }

  // Waits until the log holds `text` (the daemon keeps running meanwhile).
  static bool log_shows(const fs::path& log, std::string_view text, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (slurp(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string history_log_hint() const { return (session_dir() / "log.jsonl").string(); }

  TempDir dir_;
  daemon::credential::DaemonCredential credential_;
};

TEST_F(daemon_start, ServesAnAuthenticatedHealthAndStopsCleanlyOnSigterm) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const fs::path log = dir_ / "logs" / "first.log";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(arguments(), log, environment()));
  ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
  EXPECT_TRUE(fs::exists(session_dir() / "record.json")) << "written before the server accepts";

  const std::string ok = curl_health(daemon.port(), true);
  ASSERT_TRUE(ok.ends_with("\n200")) << ok;
  EXPECT_TRUE(ok.starts_with("{\"session_id\":\"0k3a9z-amber\",\"pid\":" + std::to_string(daemon.pid()) +
                             ",\"process_start_token\":"))
      << ok;
  EXPECT_NE(ok.find("\"port\":" + std::to_string(daemon.port()) + ","), std::string::npos) << ok;
  EXPECT_NE(ok.find("\"project_path\":\"" + fs::canonical(project()).string() + "\""), std::string::npos) << ok;
  EXPECT_NE(ok.find("\"last_heartbeat_at\":\"1970-01-01T00:00:00Z\""), std::string::npos) << "no beat yet: " << ok;
  EXPECT_EQ(curl_health(daemon.port(), false),
            "{\"code\":\"unauthorized\",\"message\":\"missing Authorization header\"}\n401");

  auto record = daemon::registry::read_for_session(sessions(), sid());
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(daemon.pid()));
  EXPECT_EQ(record->port, daemon.port());
  EXPECT_EQ(record->credential_file_path, credential());
  auto metadata = daemon::session_metadata::read_session_metadata(sessions(), sid());
  ASSERT_TRUE(metadata) << metadata.error().display();
  EXPECT_TRUE(metadata->usage_tracking);
  EXPECT_EQ(metadata->harness_type, "tui");
  EXPECT_EQ(metadata->initial_model_name, "tiny");
  // The private files have their modes.
  EXPECT_EQ(session_history::testing::mode_of(session_dir() / "startup.json"), 0600u);
  EXPECT_EQ(session_history::testing::mode_of(session_dir()), 0700u);
  EXPECT_EQ(session_history::testing::mode_of(session_dir() / "session.json"), 0600u);

  daemon.signal(SIGTERM);
  const auto status = daemon.wait_for(30s);
  ASSERT_TRUE(status) << "exits after SIGTERM";
  EXPECT_EQ(*status, 0) << slurp(log);
  EXPECT_FALSE(fs::exists(session_dir() / "record.json"));
  EXPECT_FALSE(fs::exists(credential()));
  EXPECT_FALSE(fs::exists(session_dir())) << "a session that never ran a turn is removed";

  EXPECT_EQ(phases(log), kPhaseTable) << slurp(log);
  const std::string text = slurp(log);
  EXPECT_NE(text.find("\"startup_prompt_configured\":false"), std::string::npos);
  EXPECT_NE(text.find("\"message\":\"daemon startup complete, entering serve loop\",\"total_startup_ms\":"),
            std::string::npos);
  for (const char* line : {"shutdown: sigterm received", "shutdown: events drained signal sent",
                           "shutdown: beast graceful drain complete", "shutdown: heartbeat handle joined",
                           "shutdown: dispatch handle joined", "shutdown: complete",
                           "reaped never-used session after graceful shutdown"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(session_history::testing::mode_of(log), 0600u);
  // Run options and configuration carry secrets: neither is logged whole.
  EXPECT_EQ(text.find(credential_.token), std::string::npos);
}

// Servers that cannot connect do not stop the daemon: the http one's first connection fails
// once, the project's stdio one waits for its launch approval, and the daemon serves and stops
// cleanly.
TEST_F(daemon_start, ConfiguredMcpServersThatCannotConnectAreLoggedOnceEach) {
  const auto eventually = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  spit(project() / ".ostrawind" / "config.yaml",
       kConfig + "mcp_servers:\n  zeta: {transport: stdio, command: zeta-mcp}\n"
                 "  alpha: {transport: http, url: \"http://127.0.0.1:9/mcp\"}\n");
  const fs::path log = dir_ / "logs" / "mcp.log";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(arguments(), log, environment()));
  ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
  const auto count = [&](std::string_view message, const char* server) {
    int n = 0;
    for (const std::string& line : lines_of(slurp(log)))
      if (line.find(message) != std::string::npos &&
          line.find(std::string("\"server\":\"") + server + "\"") != std::string::npos)
        ++n;
    return n;
  };
  constexpr std::string_view kSkipped = "initial MCP server connect did not reach Connected";
  constexpr std::string_view kWaits = "MCP server from the project configuration waits for launch approval";
  ASSERT_TRUE(eventually([&] { return count(kSkipped, "alpha") == 1 && count(kWaits, "zeta") == 1; })) << slurp(log);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for(30s), 0) << slurp(log);
  EXPECT_EQ(count(kSkipped, "alpha"), 1);
  EXPECT_EQ(count(kSkipped, "zeta"), 0) << "an unapproved project command never runs";
  EXPECT_EQ(slurp(log).find("not available in this build;"), std::string::npos) << slurp(log);
}

// A crash between the two renames of a todo rewind left the list only in its hidden backup;
// the daemon given that todo directory puts it back before it serves.
TEST_F(daemon_start, ATodoDirectoryLostMidRewindIsRestoredAtStartUp) {
  const fs::path shared = dir_ / "shared";
  const fs::path backup = shared / ".todos-rewind-backup.1.2.0.dir";
  fs::create_directories(backup);
  const std::string record =
      "{\n  \"id\": 5,\n  \"title\": \"t\",\n  \"description\": \"d\",\n  \"status\": \"pending\",\n"
      "  \"dependencies\": []\n}";
  spit(backup / "5.json", record);
  spit(backup / ".todos-rewind-origin", "todos");
  const fs::path log = dir_ / "logs" / "todo.log";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(arguments({"--todo-dir", (shared / "todos").string()}), log, environment()));
  ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
  EXPECT_EQ(slurp(shared / "todos" / "5.json"), record);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(shared / "todos" / ".todos-rewind-origin"));
  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait_for(30s)) << "exits after SIGTERM";
}

TEST_F(daemon_start, ASecondDaemonForTheSameSessionIsRefused) {
  const fs::path log = dir_ / "logs" / "first.log";
  Daemon first;
  ASSERT_TRUE(first.start(arguments(), log, environment()));
  ASSERT_TRUE(wait_ready(first)) << slurp(log);

  const fs::path second_log = dir_ / "logs" / "second.log";
  Daemon second;
  ASSERT_TRUE(second.start(arguments(), second_log, environment()));
  const auto refused = second.wait_for(30s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 1) << slurp(second_log);
  auto status = daemon::startup_status::read(session_dir() / "startup.json");
  ASSERT_TRUE(status) << status.error().display();
  const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&status->v);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("config resolution: cannot acquire session storage ownership for "
                                          "0k3a9z-amber: "))
      << failed->message;
  EXPECT_EQ(failed->pid, static_cast<std::uint32_t>(second.pid()));
  EXPECT_TRUE(fs::exists(session_dir() / "record.json")) << "the first daemon's record stays";

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for(30s), 0);
}

// The start-up refresh finds the project's branch by itself: no request asks for it.
TEST_F(daemon_start, TheStartUpRefreshResolvesTheProjectsBranch) {
  OW_SKIP_WITHOUT_PEER(run_command("git --version >/dev/null 2>&1 && echo yes").value_or("") == "yes\n", "git");
  const std::string git = "GIT_CONFIG_GLOBAL=/dev/null git -C " + project().string() +
                          " -c user.name=Test -c user.email=test@example.invalid -c init.defaultBranch=trunk ";
  ASSERT_TRUE(run_command(git + "init -q && " + git + "commit -q --allow-empty -m first && echo ok").value_or("") ==
              "ok\n");
  const fs::path log = dir_ / "logs" / "source-control.log";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(arguments(), log, environment()));
  ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
  ASSERT_TRUE(log_shows(log, "\"message\":\"source-control snapshot resolved\"")) << slurp(log);
  std::string resolved;
  for (const std::string& line : lines_of(slurp(log))) {
    if (line.find("source-control snapshot resolved") != std::string::npos) resolved = line;
  }
  EXPECT_NE(resolved.find("\"vcs\":\"git\",\"branch\":\"trunk\""), std::string::npos) << resolved;
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait_for(30s));
}

// What `xxhsum -H1` prints for the file.
std::string xxhsum(const fs::path& file) {
  const std::string out = run_command("xxhsum -H1 '" + file.string() + "'").value_or("");
  return out.substr(0, out.find(' '));
}

// The session log's ledger writes, in order.
std::vector<std::string> ledger_writes(const fs::path& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(slurp(log)))
    if (line.find("\"key\":\"builtin.agents_md.hits\"") != std::string::npos) out.push_back(line);
  return out;
}

// The start-up AGENTS.md files: announced to the first event-stream client, recorded in the
// hit ledger once, not again over unchanged files, and moved last when edited.
TEST_F(daemon_start, StartUpContextIsAnnouncedAndRememberedAcrossRestarts) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  OW_SKIP_WITHOUT_PEER(run_command("xxhsum --version >/dev/null 2>&1 && echo yes").value_or("") == "yes\n", "xxhsum");
  const fs::path global_file = dir_ / "global" / "AGENTS.md";
  const fs::path project_file = project() / "AGENTS.md";
  const fs::path notes = project() / "notes.md";
  spit(global_file, "global rules\n");
  spit(project_file, "project rules, see @notes.md\n");
  spit(notes, "notes\n");
  const fs::path events = dir_ / "events.txt";

  const auto run = [&](const std::string& name, std::vector<std::string> extra, bool follow_events) {
    const fs::path log = dir_ / "logs" / (name + ".log");
    fs::remove(session_dir() / "startup.json");   // the last run's "ready" must not count
    credential_.write_to_file(credential()).value();   // each start consumes it
    Daemon daemon;
    EXPECT_TRUE(daemon.start(arguments(std::move(extra)), log, environment()));
    if (follow_events) {
      // Connected before the daemon serves: the listener is already bound.
      (void)run_command("sh -c \"curl -s -N --http1.1 --max-time 20 -H 'Authorization: Bearer " + credential_.token +
                        "' http://127.0.0.1:" + std::to_string(daemon.port()) + "/events > '" + events.string() +
                        "' 2>/dev/null &\"");
    }
    EXPECT_TRUE(wait_ready(daemon)) << slurp(log);
    if (follow_events) {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (count_of(slurp(events), "context_loaded") < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    }
    // Marked used, as a prompt marks it: a session never used is removed when it stops.
    EXPECT_TRUE(daemon::session_metadata::persist_usage_marker_record(sessions(), sid(), base::now_utc()));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << slurp(log);
    return slurp(log);
  };

  run("first", {}, true);
  const std::string stream = slurp(events);
  std::size_t announced = 0;
  for (const std::string& line : lines_of(stream))
    if (line.find("\"context_loaded\"") != std::string::npos) ++announced;
  for (const fs::path& file : {global_file, project_file, notes}) {
    const std::string both = "\"path\":\"" + file.string() + "\",\"hash\":\"" + xxhsum(file) + "\"";
    EXPECT_EQ(count_of(stream, both), 1u) << both << "\n" << stream;
  }
  // One ledger write per announced file (a real /tmp/AGENTS.md may add one of its own).
  const fs::path history = session_dir() / "log.jsonl";
  const std::vector<std::string> first = ledger_writes(history);
  EXPECT_EQ(first.size(), announced);
  ASSERT_FALSE(first.empty());
  for (const fs::path& file : {global_file, project_file, notes})
    EXPECT_NE(first.back().find("\"path\":\"" + fs::canonical(file).string() + "\",\"hash\":\"" + xxhsum(file) + "\""),
              std::string::npos)
        << first.back();

  run("unchanged", {"--resume"}, false);
  EXPECT_EQ(ledger_writes(history), first) << "nothing changed, nothing written";

  spit(notes, "notes, edited\n");
  run("edited", {"--resume"}, false);
  const std::vector<std::string> edited = ledger_writes(history);
  ASSERT_EQ(edited.size(), first.size() + 1);
  const std::string tail = "{\"path\":\"" + fs::canonical(notes).string() + "\",\"hash\":\"" + xxhsum(notes) +
                           "\",\"complete_read\":false}]";
  EXPECT_NE(edited.back().find(tail), std::string::npos) << "moved last, new hash, no read mark: " << edited.back();
}

TEST_F(daemon_start, AKilledDaemonLeavesItsRecordForTheSweep) {
  const fs::path log = dir_ / "logs" / "first.log";
  Daemon daemon;
  ASSERT_TRUE(daemon.start(arguments(), log, environment()));
  ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
  daemon.signal(SIGKILL);
  EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(session_dir() / "record.json"));

  base::log::Capture logs;
  EXPECT_TRUE(daemon::registry::list_and_cleanup(sessions()).empty());
  EXPECT_EQ(logs.lines_with_message("swept stale registry file").size(), 1u);
  EXPECT_FALSE(fs::exists(session_dir() / "record.json"));
}

// A v1 session of `count` user messages of `bytes` each, with its session.json.
void write_session(const fs::path& sessions, const fs::path& project, std::size_t count, std::size_t bytes) {
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);
  const fs::path dir = roots.create_v1_session(sid(), {1700000000, 0}).value();
  std::string log;
  const std::string text(bytes, 'x');
  for (std::size_t i = 0; i < count; ++i) {
    log += v1_line_text(i, session_history::testing::user_message(text + std::to_string(i)));
    log += '\n';
  }
  spit(dir / "log.jsonl", log);
  daemon::session_metadata::SessionMetadata m;
  m.session_id = sid();
  m.project_path = fs::canonical(project);
  m.created_at = {1700000000, 0};
  m.last_activity_at = {1700000000, 0};
  m.usage_tracking = true;
  m.harness_type = "tui";
  ASSERT_TRUE(daemon::session_metadata::write_session_metadata(sessions, sid(), m));
}

TEST_F(daemon_start, AResumedLargeSessionPassesTheGateAndSeedsItsUsage) {
  const struct {
    const char* what;
    std::size_t bytes;   // per message
    bool written;
  } rows[] = {
      {"10 000 messages", 40, true},
      {"10 000 messages past 50 MiB", 5400, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_ / "sessions-v1");
    fs::remove_all(dir_ / "sessions-migration");
    credential_.write_to_file(credential()).value();
    write_session(sessions(), project(), 10'000, row.bytes);
    const fs::path log = dir_ / "logs" / (std::string(row.written ? "small" : "large") + ".log");
    Daemon daemon;
    ASSERT_TRUE(daemon.start(arguments({"--resume"}), log, environment()));
    ASSERT_TRUE(wait_ready(daemon)) << slurp(log);
    const std::string text = slurp(log);
    EXPECT_NE(text.find("\"phase\":\"session_identity_resume_validation\""), std::string::npos);
    EXPECT_NE(text.find("\"is_resume\":true"), std::string::npos);
    EXPECT_NE(text.find("\"resume: session already in v1 namespace\""), std::string::npos);
    if (row.written) {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!fs::exists(session_dir() / "log.jsonl.usage") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(fs::exists(session_dir() / "log.jsonl.usage"));
    } else {
      EXPECT_TRUE(log_shows(log, "pre-layer4 resume-seed: skipping sibling write (log was capped)"));
      EXPECT_NE(slurp(log).find("pre-layer4 resume-seed: log.jsonl input was capped at 50 MiB"), std::string::npos);
      EXPECT_FALSE(fs::exists(session_dir() / "log.jsonl.usage"));
    }
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_for(60s), 0) << slurp(log);
    EXPECT_EQ(phases(log), kPhaseTable);
  }
}

TEST_F(daemon_start, FailedStartsAreRecordedAndExitOne) {
  const fs::path gone = dir_ / "gone";
  const std::string log_path = history_log_hint();
  const struct {
    const char* what;
    std::vector<std::string> extra;
    // Prepares the session before the start; may be empty.
    std::function<void(daemon_start&)> prepare;
    std::string message;
  } rows[] = {
      {"unregistered start-up facet", {"--facet", "nope"}, nullptr,
       "config resolution: startup facet 'nope' is not registered"},
      {"resume without history",
       {"--resume"},
       [](daemon_start& t) {
         const auto roots = session_history::SessionStoreRoots::from_legacy_dir(t.sessions());
         ASSERT_TRUE(roots.create_v1_session(sid(), {1700000000, 0}));
       },
       "config resolution: cannot resume session 0k3a9z-amber: no history found at " + log_path},
      {"resume of another session's session.json",
       {"--resume"},
       [](daemon_start& t) {
         write_session(t.sessions(), t.project(), 1, 10);
         auto m = daemon::session_metadata::read_session_metadata(t.sessions(), sid()).value();
         m.session_id = *core::SessionId::parse("0k3a9y-amber");
         ASSERT_TRUE(daemon::session_metadata::write_session_metadata(t.sessions(), sid(), m));
       },
       "config resolution: session.json session_id mismatch: expected 0k3a9z-amber, got 0k3a9y-amber"},
      {"resume of a project that is gone",
       {"--resume"},
       [&gone](daemon_start& t) {
         write_session(t.sessions(), t.project(), 1, 10);
         auto m = daemon::session_metadata::read_session_metadata(t.sessions(), sid()).value();
         m.project_path = gone;
         ASSERT_TRUE(daemon::session_metadata::write_session_metadata(t.sessions(), sid(), m));
       },
       "config resolution: cannot resume session 0k3a9z-amber: project path " + gone.string() + " no longer exists"},
      // An unapproved project file is loaded all the same, so its faults stop the start.
      {"a project hooks.json with an unknown event", {},
       [](daemon_start& t) {
         spit(t.project() / ".ostrawind" / "hooks.json", R"([{"name":"x","event":"pre_tool","handler":{"bash":"true"}}])");
       },
       "hooks load failed: " + (project() / ".ostrawind" / "hooks.json").string() + ": unknown hook event 'pre_tool'"},
      {"a global hooks.json with an unknown event", {},
       [](daemon_start& t) {
         spit(t.dir_ / "global" / "hooks.json", R"([{"name":"x","event":"pre_tool","handler":{"bash":"true"}}])");
       },
       "hooks load failed: " + (dir_ / "global" / "hooks.json").string() + ": unknown hook event 'pre_tool'"},
      {"a file where .ostrawind/skills belongs", {},
       [](daemon_start& t) { spit(t.project() / ".ostrawind" / "skills", "not a directory"); },
       "skill registry load failed: I/O error reading " + (project() / ".ostrawind/skills").string() +
           ": I/O error reading " + (project() / ".ostrawind/skills").string() + ": Not a directory (os error 20)"},
      {"a misnamed project sub-agent", {},
       [](daemon_start& t) {
         fs::create_directories(t.project() / ".ostrawind/subagents");
         spit(t.project() / ".ostrawind/subagents/review.md", "---\nname: reviewer\nostrawind: {tools: [grep]}\n---\n");
       },
       "subagent registry load failed: subagent file " + (project() / ".ostrawind/subagents/review.md").string() +
           " has 'name: reviewer' but filename stem is 'review'; they must match"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_ / "sessions-v1");
    fs::remove_all(dir_ / "sessions-migration");
    fs::remove(project() / ".ostrawind" / "hooks.json");
    fs::remove(dir_ / "global" / "hooks.json");
    fs::remove(project() / ".ostrawind" / "skills");
    fs::remove_all(project() / ".ostrawind" / "subagents");
    if (row.prepare) row.prepare(*this);
    const fs::path log = dir_ / "logs" / ("failed-" + std::to_string(n++) + ".log");
    Daemon daemon;
    ASSERT_TRUE(daemon.start(arguments(row.extra), log, environment()));
    const auto status = daemon.wait_for(60s);
    ASSERT_TRUE(status) << slurp(log);
    EXPECT_EQ(*status, 1) << slurp(log);
    EXPECT_NE(slurp(log).find("Error: " + row.message), std::string::npos) << slurp(log);
    auto recorded = daemon::startup_status::read(session_dir() / "startup.json");
    if (!row.prepare || std::string_view(row.what) == "a misnamed project sub-agent") {
      // A fresh session's directory exists by then: the failure comes after the storage gate.
      ASSERT_TRUE(recorded) << recorded.error().display();
    }
    if (recorded) {
      const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&recorded->v);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, row.message);
    }
    EXPECT_FALSE(fs::exists(session_dir() / "record.json"));
  }
}

}  // namespace
}  // namespace ow::e2e

// Whole-process start-up of `ostrawind daemon`: from the spawn with an inherited listener to the
// first 200 from an authenticated /health, fresh and resuming a 10 000-message session; the
// daemon's own total_startup_ms (p50, p95) and the SIGTERM-to-exit time; and the idle memory and
// thread count of a started daemon that has done nothing yet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "httpd/test_sockets.hpp"
#include "session_history/store.hpp"
#include "providers/testing/scripted_config.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ow::session_history::testing::slurp;
using ow::session_history::testing::spit;

const std::string kConfig = std::string(ow::providers::testing::kScriptedProviderConfig) +
                            "daemon:\n  log_level: debug\n";

const ow::core::SessionId& sid() {
  static const ow::core::SessionId id = *ow::core::SessionId::parse("0k3a9z-amber");
  return id;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One scratch tree: project, configuration, private HOME and XDG, credential directory.
struct Tree {
  Tree() {
    const char* root = std::getenv("OW_BENCH_DIR");
    std::string tmpl = ((root ? fs::path(root) : fs::temp_directory_path()) / "ow_daemon_start_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind", "cred"})
      fs::create_directories(path / d);
    ::chmod((path / "cred").c_str(), 0700);
    spit(path / "project" / ".ostrawind" / "config.yaml", kConfig);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path sessions() const { return path / "sessions"; }
  fs::path session_dir() const { return path / "sessions-v1" / sid().as_str(); }
  fs::path credential() const { return path / "cred" / "credential.json"; }
  fs::path path;
};

// The v1 session a resume starts from: `count` short user messages and its session.json.
void write_session(const Tree& tree, std::size_t count) {
  const auto roots = ow::session_history::SessionStoreRoots::from_legacy_dir(tree.sessions());
  const fs::path dir = roots.create_v1_session(sid(), {1700000000, 0}).value();
  std::string log;
  for (std::size_t i = 0; i < count; ++i) {
    log += ow::daemon::session_resume::testing::v1_line_text(
        i, ow::session_history::testing::user_message("message " + std::to_string(i)));
    log += '\n';
  }
  spit(dir / "log.jsonl", log);
  ow::daemon::session_metadata::SessionMetadata m;
  m.session_id = sid();
  m.project_path = fs::canonical(tree.path / "project");
  m.created_at = {1700000000, 0};
  m.last_activity_at = {1700000000, 0};
  m.usage_tracking = true;
  m.harness_type = "tui";
  (void)ow::daemon::session_metadata::write_session_metadata(tree.sessions(), sid(), m);
}

struct Run {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
  fs::path log;
};

// Spawns the daemon the way the daemonizer leaves it; the listener is descriptor 3.
Run spawn_daemon(const Tree& tree, bool resume, const std::string& name) {
  auto credential = ow::daemon::credential::DaemonCredential::generate();
  (void)credential.write_to_file(tree.credential());
  Run run;
  run.token = credential.token;
  run.log = tree.path / "logs" / (name + ".log");
  const int listener = ow::httpd::testing::listening_socket("127.0.0.1");
  run.port = ow::httpd::testing::local_port(listener);
  std::vector<std::string> argv{OW_BINARY, "daemon", "--listener-fd", "3", "--log-file", run.log.string(),
                                "--harness-type", "tui", "--sessions-dir", tree.sessions().string(),
                                "--log-dir", (tree.path / "logs").string(), "--global-config-dir",
                                (tree.path / "global").string(), "--project-dir", (tree.path / "project").string(),
                                "--credential-file", tree.credential().string(), "--session-id", sid().as_str()};
  if (resume) argv.push_back("--resume");
  std::vector<std::string> env{"HOME=" + (tree.path / "home").string(),
                               "XDG_CONFIG_HOME=" + (tree.path / "xdg/config").string(),
                               "XDG_DATA_HOME=" + (tree.path / "xdg/data").string(),
                               "XDG_CACHE_HOME=" + (tree.path / "xdg/cache").string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, run.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, listener, 3);
  if (::posix_spawn(&run.pid, OW_BINARY, &actions, nullptr, cargv.data(), cenv.data()) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(listener);
  return run;
}

// One authenticated GET /health read to end of file; true for a 200.
bool health_ok(const Run& run) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(run.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + run.token +
                              "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200");
}

// Milliseconds from SIGTERM to the exit; negative when it did not exit within 30 s.
double stop(const Run& run) {
  const auto sent = Clock::now();
  ::kill(run.pid, SIGTERM);
  while (Clock::now() - sent < 30s) {
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid)
      return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    std::this_thread::sleep_for(100us);
  }
  ::kill(run.pid, SIGKILL);
  ::waitpid(run.pid, nullptr, 0);
  return -1;
}

std::optional<double> total_startup_ms(const fs::path& log) {
  const std::string text = slurp(log);
  const std::string key = "\"total_startup_ms\":";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size()));
}

// A field of /proc/<pid>/status ("VmRSS", "VmHWM" in kB; "Threads").
double proc_status(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

void BM_DaemonStartToHealth(benchmark::State& state) {
  const bool resume = state.range(0) == 1;
  Tree tree;
  if (resume) write_session(tree, 10'000);
  std::vector<double> totals;
  std::vector<double> stops;
  int n = 0;
  for (auto _ : state) {
    if (!resume) {
      std::error_code ec;
      fs::remove_all(tree.path / "sessions-v1", ec);
      fs::remove_all(tree.path / "sessions-migration", ec);
    }
    const auto spawned = Clock::now();
    Run run = spawn_daemon(tree, resume, "run" + std::to_string(n++));
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - spawned).count());
    stops.push_back(stop(run));
    if (auto total = total_startup_ms(run.log)) totals.push_back(*total);
  }
  state.counters["total_startup_ms_p50"] = percentile(totals, 0.5);
  state.counters["total_startup_ms_p95"] = percentile(totals, 0.95);
  state.counters["sigterm_to_exit_ms_p50"] = percentile(stops, 0.5);
  state.counters["sigterm_to_exit_ms_p95"] = percentile(stops, 0.95);
}
BENCHMARK(BM_DaemonStartToHealth)->ArgName("resume")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DaemonIdleRss(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    Run run = spawn_daemon(tree, false, "idle");
    if (run.pid < 0 || !health_ok(run)) {
      state.SkipWithError("the daemon did not answer /health");
      if (run.pid > 0) (void)stop(run);
      break;
    }
    std::this_thread::sleep_for(1s);   // idle: no session activity
    state.counters["VmRSS_KiB"] = proc_status(run.pid, "VmRSS");
    state.counters["VmHWM_KiB"] = proc_status(run.pid, "VmHWM");
    state.counters["threads"] = proc_status(run.pid, "Threads");
    (void)stop(run);
  }
}
BENCHMARK(BM_DaemonIdleRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A real `ostrawind daemon` process for benchmarks: a scratch tree (project, configuration,
// private HOME and XDG folders, credential directory), the spawn with an inherited listener the
// way the daemonizer leaves it, an authenticated GET /health, /proc/<pid> figures and the stop.
// The daemon is $OW_BENCH_BINARY when set (to time another build in the same run), else the
// executable this tree built.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "percentile.hpp"
#include "core/ids/session_id.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "httpd/test_sockets.hpp"
#include "providers/testing/scripted_config.hpp"

namespace ow::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string daemon_binary() {
  if (const char* chosen = std::getenv("OW_BENCH_BINARY")) return chosen;
  return OW_BINARY;
}


inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One scratch tree: project, configuration, private HOME and XDG, credential directory.
struct DaemonTree {
  explicit DaemonTree(const std::string& config = std::string(providers::testing::kScriptedProviderConfig)) {
    const char* root = std::getenv("OW_BENCH_DIR");
    std::string tmpl = ((root ? fs::path(root) : fs::temp_directory_path()) / "ow_daemon_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind", "cred"})
      fs::create_directories(path / d);
    ::chmod((path / "cred").c_str(), 0700);
    write_text(path / "project" / ".ostrawind" / "config.yaml", config);
  }
  ~DaemonTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path sessions() const { return path / "sessions"; }
  fs::path credential() const { return path / "cred" / "credential.json"; }
  fs::path path;
};

// The session.json a resume needs beside the session's history.
inline void write_session_metadata(const DaemonTree& tree, const core::SessionId& id) {
  daemon::session_metadata::SessionMetadata m;
  m.session_id = id;
  m.project_path = fs::canonical(tree.path / "project");
  m.created_at = {1700000000, 0};
  m.last_activity_at = {1700000000, 0};
  m.usage_tracking = true;
  m.harness_type = "tui";
  (void)daemon::session_metadata::write_session_metadata(tree.sessions(), id, m);
}

struct DaemonRun {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;
  fs::path log;
};

// Spawns the daemon the way the daemonizer leaves it; the listener is descriptor 3.
inline DaemonRun spawn_daemon(const DaemonTree& tree, const core::SessionId& id, bool resume, const std::string& name) {
  auto credential = daemon::credential::DaemonCredential::generate();
  (void)credential.write_to_file(tree.credential());
  DaemonRun run;
  run.token = credential.token;
  run.log = tree.path / "logs" / (name + ".log");
  const int listener = httpd::testing::listening_socket("127.0.0.1");
  run.port = httpd::testing::local_port(listener);
  const std::string binary = daemon_binary();
  std::vector<std::string> argv{binary, "daemon", "--listener-fd", "3", "--log-file", run.log.string(),
                                "--harness-type", "tui", "--sessions-dir", tree.sessions().string(),
                                "--log-dir", (tree.path / "logs").string(), "--global-config-dir",
                                (tree.path / "global").string(), "--project-dir", (tree.path / "project").string(),
                                "--credential-file", tree.credential().string(), "--session-id", id.as_str()};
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
  if (::posix_spawn(&run.pid, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(listener);
  return run;
}

// One authenticated GET of `target` on a connection of its own, read to end of file: the raw
// reply, status line and headers included; empty when the daemon cannot be reached.
inline std::string http_get(const DaemonRun& run, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(run.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + run.token +
                              "\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// One authenticated GET /health; true for a 200.
inline bool health_ok(const DaemonRun& run) { return http_get(run, "/health").starts_with("HTTP/1.1 200"); }

// Milliseconds from SIGTERM to the exit; negative when it did not exit within 30 s.
inline double stop(const DaemonRun& run) {
  const auto sent = std::chrono::steady_clock::now();
  ::kill(run.pid, SIGTERM);
  while (std::chrono::steady_clock::now() - sent < 30s) {
    int status = 0;
    if (::waitpid(run.pid, &status, WNOHANG) == run.pid)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    std::this_thread::sleep_for(100us);
  }
  ::kill(run.pid, SIGKILL);
  ::waitpid(run.pid, nullptr, 0);
  return -1;
}

// A field of /proc/<pid>/status ("VmRSS", "VmHWM" in kB; "Threads").
inline double proc_status(pid_t pid, std::string_view field, std::string_view task = "") {
  const std::string at = task.empty() ? "/proc/" + std::to_string(pid) + "/status"
                                      : "/proc/" + std::to_string(pid) + "/task/" + std::string(task) + "/status";
  std::ifstream in(at);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// Per thread: its name, the times it was scheduled in (third field of schedstat) and its
// voluntary context switches.
struct ThreadWakeups {
  std::string name;
  std::uint64_t timeslices = 0;
  std::uint64_t voluntary = 0;
};

inline std::map<std::string, ThreadWakeups> thread_wakeups(pid_t pid) {
  std::map<std::string, ThreadWakeups> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    const std::string tid = entry.path().filename().string();
    ThreadWakeups w;
    std::ifstream(entry.path() / "comm") >> w.name;
    std::uint64_t run_ns = 0, wait_ns = 0;
    std::ifstream(entry.path() / "schedstat") >> run_ns >> wait_ns >> w.timeslices;
    w.voluntary = static_cast<std::uint64_t>(proc_status(pid, "voluntary_ctxt_switches", tid));
    out[tid] = w;
  }
  return out;
}

}  // namespace ow::bench

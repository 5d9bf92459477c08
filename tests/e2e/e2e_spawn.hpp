// Shared by the spawn tests: a private HOME and XDG tree, a project whose configuration the
// real daemon accepts, a session prepared the way the front end prepares one, and shell helpers.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/server.hpp"
#include "session_history/testing.hpp"
#include "providers/testing/scripted_config.hpp"

namespace ow::e2e {

namespace fs = std::filesystem;

inline constexpr std::string_view kSpawnConfig = ow::providers::testing::kScriptedProviderConfig;

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `command` through the shell and collects its standard output.
inline CommandResult run_shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One shell word for `p`, whatever it holds: a single quote ends the quoting, is escaped, and
// the quoting starts again.
inline std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (const char c : p.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// curl's body of GET `path` from the first live daemon registered in `sessions`, as a client
// that found the session there would ask it; "(no daemon)" when none is registered.
inline std::string get_from_registered_daemon(const fs::path& sessions, const std::string& path) {
  const std::vector<core::SessionRecord> records = daemon::registry::list_and_cleanup(sessions);
  if (records.empty() || !records.front().credential_file_path) return "(no daemon)";
  auto credential = daemon::credential::DaemonCredential::read_and_validate(*records.front().credential_file_path);
  if (!credential) return "(no credential)";
  return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + credential->token + "' http://127.0.0.1:" +
                   std::to_string(records.front().port) + path)
      .out;
}

class SpawnTree {
 public:
  SpawnTree() {
    // Grandchildren of ours come back to us when their parent exits, and we reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "project/.ostrawind"})
      fs::create_directories(dir_ / d);
    session_history::testing::spit(dir_ / "project" / ".ostrawind" / "config.yaml", kSpawnConfig);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
  }

  fs::path sessions() const { return dir_ / "sessions"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path logs() const { return dir_ / "logs"; }
  fs::path global() const { return dir_ / "global"; }

  // Minted id, "starting" status, v1 directory 0700, credential 0600; our storage handle released.
  core::SessionId prepare_session(daemon::credential::DaemonCredential& credential) const {
    auto id = daemon::id_gen::generate_session_id_exclusive(sessions()).value();
    daemon::startup_status::write_starting(sessions(), id).value();
    daemon::session_store::SessionStorage storage(sessions());
    storage.create_new_session(id, base::now_utc()).value();
    storage.release_ownership();
    ::chmod(storage.resolve_dir(id).c_str(), 0700);
    credential = daemon::credential::DaemonCredential::generate();
    credential.write_to_file(storage.resolve_dir(id) / "credential.json").value();
    return id;
  }
  fs::path session_dir(const core::SessionId& id) const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(id);
  }

  // A fresh session served by the real daemon, detached as the front end starts it; `token` is
  // its bearer token. The caller stops it (SIGTERM) and reaps `pid`.
  struct Daemon {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string token;
    core::SessionId id;
  };
  Daemon spawn_daemon() const {
    daemon::credential::DaemonCredential credential;
    const core::SessionId id = prepare_session(credential);
    return daemonize(id, credential, false);
  }
  // The session `id` served again by a new daemon, as the front end resumes one: the daemon
  // removed its credential when it stopped, so a fresh one is written first.
  Daemon resume_daemon(const core::SessionId& id) const {
    const auto credential = daemon::credential::DaemonCredential::generate();
    if (!credential.write_to_file(session_dir(id) / "credential.json")) throw std::runtime_error("write credential");
    return daemonize(id, credential, true);
  }
  Daemon daemonize(const core::SessionId& id, const daemon::credential::DaemonCredential& credential,
                   bool resume) const {
    auto spawned = try_daemonize(id, resume);
    if (!spawned) {
      std::string logged;
      for (const auto& entry : fs::directory_iterator(logs())) logged += session_history::testing::slurp(entry.path());
      throw std::runtime_error("daemonize failed: " + spawned.error().display() + "\n" + logged);
    }
    Daemon out;
    out.id = id;
    out.pid = static_cast<pid_t>(spawned->pid);
    out.port = spawned->port;
    out.token = credential.token;
    return out;
  }
  // The launch itself, as a child-session launcher makes it, its failure as the launcher reports it.
  std::expected<daemon::daemonize::SpawnedDaemon, daemon::daemonize::DaemonizeError> try_daemonize(
      const core::SessionId& id, bool resume) const {
    daemon::daemonize::DaemonizeRequest request;
    request.sessions_dir = sessions();
    request.log_dir = logs();
    request.project_dir = project();
    request.session_id = id;
    request.exe_path = exe_path_;
    request.credential_file = session_dir(id) / "credential.json";
    request.harness_type = "tui";
    request.project_config_dir = project() / ".ostrawind";
    if (pass_global_config_) request.global_config_dir = global();
    request.facet = startup_facet_;
    request.resume = resume;
    request.initiation_prompt = initiation_prompt_;
    request.listener = base::UniqueFd(httpd::Listener::bind_loopback_ephemeral().value().release());
    return daemon::daemonize::daemonize_and_exec(std::move(request));
  }
  // The log the daemon `pid` wrote.
  std::string daemon_log(pid_t pid) const {
    for (const auto& entry : fs::directory_iterator(logs()))
      if (entry.path().filename().string().ends_with("-" + std::to_string(pid) + ".log"))
        return session_history::testing::slurp(entry.path());
    return {};
  }

  // curl's body, then the status code on its own line.
  static std::string curl_health(std::uint16_t port, const std::string& token) {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token + "' -w '\\n%{http_code}' http://127.0.0.1:" +
                     std::to_string(port) + "/health")
        .out;
  }

  // Waits for `pid` (our child as subreaper) and gives its raw status.
  static int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  session_history::testing::TempDir dir_;
  std::optional<std::string> startup_facet_;   // the daemon's hidden --facet, when set
  std::optional<std::string> initiation_prompt_;   // its hidden --initiation-prompt, when set
  bool pass_global_config_ = true;                 // false: the user layer comes from XDG
  std::string exe_path_ = OW_BINARY;               // the binary the daemon runs
};

}  // namespace ow::e2e

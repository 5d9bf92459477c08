// Readiness-wait failures that only show after the real 30 s limits: stand-in daemons (shell
// scripts run through daemonize_and_exec) that never write their record, or whose /health
// refuses the token, and the clean-up of a stranded holder of the session's storage lock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_spawn.hpp"
#include "httpd/test_sockets.hpp"
#include "session_history/store.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
using session_history::testing::slurp;
using session_history::testing::spit;

class daemonize_slow : public ::testing::Test, public SpawnTree {
 protected:
  daemonize_slow() { id_ = prepare_session(credential_); }

  // `body` runs as the daemon, with $T the session directory and $L the storage lock file.
  daemon::daemonize::DaemonizeRequest request(const std::string& body) {
    const fs::path script = dir_ / "fake-daemon";
    spit(script, "#!/bin/sh\nT='" + session_dir(id_).string() + "'\nL='" + lock_path().string() + "'\n" + body);
    ::chmod(script.c_str(), 0755);
    daemon::daemonize::DaemonizeRequest r;
    r.sessions_dir = sessions();
    r.log_dir = logs();
    r.project_dir = project();
    r.session_id = id_;
    r.exe_path = script;
    r.credential_file = session_dir(id_) / "credential.json";
    r.harness_type = "tui";
    r.listener = base::UniqueFd(httpd::testing::listening_socket("127.0.0.1"));
    return r;
  }
  fs::path lock_path() const {
    return session_history::SessionStoreRoots::from_legacy_dir(sessions()).lock_path(id_);
  }

  core::SessionId id_;
  daemon::credential::DaemonCredential credential_;
};

TEST_F(daemonize_slow, ADaemonThatExitsAtOnceTimesOutAskingForTheLogs) {
  auto spawned = daemon::daemonize::daemonize_and_exec(request("exit 3\n"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon failed to write registry within 30s; check logs");
}

TEST_F(daemonize_slow, AFailedExecLeavesItsLineInTheLog) {
  auto r = request("exit 0\n");
  r.exe_path = dir_ / "no-such-program";
  auto spawned = daemon::daemonize::daemonize_and_exec(std::move(r));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon failed to write registry within 30s; check logs");
  std::vector<fs::path> logs_written;
  for (const auto& entry : fs::directory_iterator(logs())) logs_written.push_back(entry.path());
  ASSERT_EQ(logs_written.size(), 1u);
  EXPECT_EQ(slurp(logs_written[0]), "execve failed; aborting grandchild\n");
}

TEST_F(daemonize_slow, ALockFileNamingALiveProcessThatDoesNotHoldItSignalsNobody) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::create_directories(lock_path().parent_path());
  spit(lock_path(), std::to_string(sleeper) + "\n");
  auto spawned = daemon::daemonize::daemonize_and_exec(request("exit 0\n"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon failed to write registry within 30s; check logs");
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the sleep was never signalled";
  ::kill(sleeper, SIGKILL);
  reap(sleeper);
}

// A process left from an earlier start that still holds the session's storage lock, under a
// parent of its own that reports how it ended (so the clean-up sees it as a stranger's process).
class StrandedHolder {
 public:
  StrandedHolder(const fs::path& lock, bool ignore_sigterm) {
    int ready[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) return;
    parent_ = ::fork();
    if (parent_ == 0) {
      const pid_t holder = ::fork();
      if (holder == 0) {
        if (ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) < 0) ::_exit(1);
        const pid_t self = ::getpid();
        (void)!::write(ready[1], &self, sizeof self);
        for (;;) ::pause();
      }
      int status = 0;
      ::waitpid(holder, &status, 0);
      (void)!::write(report[1], &status, sizeof status);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    if (readable(ready[0]) && ::read(ready[0], &holder_, sizeof holder_) != sizeof holder_) holder_ = -1;
    ::close(ready[0]);
    report_ = report[0];
  }
  ~StrandedHolder() {
    if (report_ >= 0) ::close(report_);
    if (holder_ > 0) ::kill(holder_, SIGKILL);  // a failed row must not leave it holding the lock
    if (parent_ > 0) {
      ::kill(parent_, SIGKILL);
      ::waitpid(parent_, nullptr, 0);
    }
  }
  // How the holder ended, as its parent saw it.
  int ending() {
    int status = -1;
    if (readable(report_) && ::read(report_, &status, sizeof status) != sizeof status) status = -1;
    return status;
  }

 private:
  // Bounded, so that a fault shows as a failed row rather than a hung test.
  static bool readable(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 60'000) == 1;
  }
  pid_t parent_ = -1;
  pid_t holder_ = -1;
  int report_ = -1;
};

TEST_F(daemonize_slow, AStrandedLockHolderIsTerminatedAndNamed) {
  struct Row {
    bool ignores_sigterm;
    int ended_by;
  };
  for (const Row row : {Row{false, SIGTERM}, Row{true, SIGKILL}}) {
    fs::create_directories(lock_path().parent_path());
    StrandedHolder holder(lock_path(), row.ignores_sigterm);
    const auto named = daemon::daemonize::storage_lock_holder(lock_path());
    ASSERT_TRUE(named);
    auto spawned = daemon::daemonize::daemonize_and_exec(request("exit 0\n"));
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().display(), "daemon failed to write registry within 30s; startup child pid " +
                                             std::to_string(*named) + " was terminated after timeout (registry " +
                                             daemon::registry::path_for(sessions(), id_).string() + ")");
    const int status = holder.ending();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.ended_by) << status;
  }
}

// Answers every connection with 401, as a daemon does for a token it does not know.
class RefusingServer {
 public:
  RefusingServer() : fd_(httpd::testing::listening_socket("127.0.0.1")) {
    port_ = httpd::testing::local_port(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buffer[4096];
        (void)!::recv(c, buffer, sizeof buffer, 0);
        const std::string reply =
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RefusingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(daemonize_slow, AHealthEndpointThatRefusesTheTokenTimesOut) {
  RefusingServer server;
  core::SessionRecord record;
  record.session_id = id_;
  record.pid = 1;
  record.port = server.port();
  record.project_path = project();
  const auto staged = daemon::registry::write_atomic(sessions(), record).value();
  fs::rename(staged, dir_ / "record.json");
  auto spawned = daemon::daemonize::daemonize_and_exec(
      // Written by rename, as the daemon does: a half-copied file is a different failure.
      request("cp '" + (dir_ / "record.json").string() + "' \"$T/record.json.part\" && mv \"$T/record.json.part\" \"$T/record.json\"\n"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon wrote registry but /health never responded within 30s");
}

}  // namespace
}  // namespace ow::e2e

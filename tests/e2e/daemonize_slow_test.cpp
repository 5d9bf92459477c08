// Readiness-wait failures that only show after the real 30 s limits: stand-in daemons (shell
// scripts run through daemonize_and_exec) that never write their record, or whose /health
// refuses the token, and the clean-up of a stuck holder of the session's storage lock.
#include <signal.h>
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

TEST_F(daemonize_slow, AStuckLockHolderGetsSigtermThenSigkill) {
  OW_SKIP_WITHOUT_PEER(fs::exists("/usr/bin/perl"), "perl");
  const fs::path marker = dir_ / "got-sigterm";
  // Takes the storage lock the way a daemon does, notes SIGTERM and carries on.
  auto spawned = daemon::daemonize::daemonize_and_exec(request(
      "exec perl -e 'use Fcntl qw(:flock); $SIG{TERM} = sub { open(my $m, \">\", $ARGV[1]); close($m); };"
      " open(my $f, \"+>>\", $ARGV[0]) or exit 1; flock($f, LOCK_EX) or exit 1; truncate($f, 0);"
      " syswrite($f, \"$$\\n\"); while (1) { sleep 1 }' \"$L\" '" +
      marker.string() + "'\n"));
  ASSERT_FALSE(spawned);
  const auto* timeout = spawned.error().as<daemon::daemonize::DaemonizeError::RegistryTimeout>();
  ASSERT_NE(timeout, nullptr) << spawned.error().display();
  const std::string prefix = "daemon failed to write registry within 30s; startup child pid ";
  const std::string text = spawned.error().display();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const pid_t holder = std::stoi(text.substr(prefix.size()));
  EXPECT_EQ(text, prefix + std::to_string(holder) + " was terminated after timeout (registry " +
                      daemon::registry::path_for(sessions(), id_).string() + ")");
  EXPECT_TRUE(fs::exists(marker)) << "SIGTERM came first";
  // As our child (we are its subreaper) it was killed and reaped by the clean-up.
  EXPECT_NE(::kill(holder, 0), 0);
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
      request("cp '" + (dir_ / "record.json").string() + "' \"$T/record.json\"\n"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon wrote registry but /health never responded within 30s");
}

}  // namespace
}  // namespace ow::e2e

// The real daemon started detached: by daemonize_and_exec directly, and by `ostrawind new
// --no-attach`. The test process is a child subreaper, so the daemons come back to it when
// their intermediate parent exits, and it reaps what it kills.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "proc/start_token.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields{"pid", "comm"};
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[i] is field i+1 of proc(5)
}

class daemonize_e2e : public ::testing::Test, public SpawnTree {};

TEST_F(daemonize_e2e, RealDaemonIsDetachedAndKeepsOnlyItsOwnDescriptors) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  daemon::credential::DaemonCredential credential;
  const auto id = prepare_session(credential);
  // Descriptors of ours the daemon must not get: one inheritable, one close-on-exec.
  const int opened = ::open((dir_ / "inheritable-marker").c_str(), O_CREAT | O_WRONLY, 0600);
  const int inheritable = ::fcntl(opened, F_DUPFD, 300);
  ::close(opened);
  const int cloexec = ::open((dir_ / "cloexec-marker").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(inheritable, 300);
  ASSERT_GE(cloexec, 0);

  daemon::daemonize::DaemonizeRequest request;
  request.sessions_dir = sessions();
  request.log_dir = logs();
  request.project_dir = project();
  request.session_id = id;
  request.exe_path = OW_BINARY;
  request.credential_file = session_dir(id) / "credential.json";
  request.harness_type = "tui";
  request.project_config_dir = project() / ".ostrawind";
  request.global_config_dir = global();
  request.listener = base::UniqueFd(httpd::Listener::bind_loopback_ephemeral().value().release());
  auto spawned = daemon::daemonize::daemonize_and_exec(std::move(request));
  ::close(inheritable);
  ::close(cloexec);
  ASSERT_TRUE(spawned) << spawned.error().display();
  const pid_t pid = static_cast<pid_t>(spawned->pid);

  auto record = daemon::registry::read_for_session(sessions(), id);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(spawned->session_id, id.as_str());
  EXPECT_EQ(spawned->pid, record->pid);
  EXPECT_EQ(spawned->port, record->port);
  const std::string health = curl_health(spawned->port, credential.token);
  ASSERT_TRUE(health.ends_with("\n200")) << health;
  EXPECT_NE(health.find("\"pid\":" + std::to_string(pid) + ","), std::string::npos) << health;
  EXPECT_NE(health.find("\"port\":" + std::to_string(spawned->port) + ","), std::string::npos) << health;

  const auto stat = stat_fields(pid);
  EXPECT_TRUE(stat[3] == std::to_string(::getpid()) || stat[3] == "1") << "parent " << stat[3];
  EXPECT_NE(stat[5], std::to_string(::getsid(0))) << "a session of its own";
  EXPECT_EQ(stat[6], "0") << "no controlling terminal";

  const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  const auto link = [&](int fd) { return fs::read_symlink(fd_dir / std::to_string(fd)).string(); };
  EXPECT_EQ(link(0), "/dev/null");
  const std::string log = link(1);
  EXPECT_EQ(link(2), log);
  EXPECT_EQ(fs::path(log).parent_path(), logs());
  EXPECT_TRUE(log.ends_with("-" + std::to_string(pid) + ".log")) << log;
  EXPECT_TRUE(link(3).starts_with("socket:")) << link(3);
  // The daemon's own work (a library opened on first use, a spool file) opens and closes
  // descriptors meanwhile: one that is gone by the time it is read is not one of ours.
  std::error_code listing;
  for (auto it = fs::directory_iterator(fd_dir, listing); !listing && it != fs::directory_iterator();
       it.increment(listing)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(it->path(), gone).string();
    if (gone) continue;
    EXPECT_EQ(target.find("marker"), std::string::npos) << it->path().filename() << " -> " << target;
  }
  EXPECT_FALSE(listing) << listing.message();

  ::kill(pid, SIGTERM);
  const int status = reap(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);
}

std::string new_command(const SpawnTree& tree) {
  return "cd " + quoted(tree.project()) + " && " + quoted(OW_BINARY) + " new --no-attach --sessions-dir " +
         quoted(tree.sessions()) + " --log-dir " + quoted(tree.logs()) + " --global-config-dir " +
         quoted(tree.global());
}

struct SessionLine {
  core::SessionId id;
  std::uint16_t port = 0;
};
std::optional<SessionLine> session_line(const std::string& out) {
  std::smatch m;
  if (!std::regex_match(out, m, std::regex("session_id=(\\S+) port=(\\d+)\n"))) return std::nullopt;
  auto id = core::SessionId::parse(m[1].str());
  if (!id) return std::nullopt;
  return SessionLine{*id, static_cast<std::uint16_t>(std::stoi(m[2].str()))};
}

TEST_F(daemonize_e2e, NewNoAttachPrintsTheSessionAndTheDaemonOutlivesIt) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  const auto first = run_shell(new_command(*this));
  ASSERT_EQ(first.status, 0) << first.out;
  const auto line = session_line(first.out);
  ASSERT_TRUE(line) << "exactly one line: " << first.out;

  // The front end has exited; its daemon keeps answering with the session's credential.
  auto record = daemon::registry::read_for_session(sessions(), line->id);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->port, line->port);
  ASSERT_TRUE(record->credential_file_path);
  auto credential = daemon::credential::DaemonCredential::read_and_validate(*record->credential_file_path);
  ASSERT_TRUE(credential) << credential.error().display();
  const std::string health = curl_health(line->port, credential->token);
  EXPECT_TRUE(health.ends_with("\n200")) << health;
  EXPECT_EQ(health.find(credential->token), std::string::npos);

  // A killed daemon leaves its record; the kernel released its lock.
  const pid_t pid = static_cast<pid_t>(record->pid);
  ::kill(pid, SIGKILL);
  const int status = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(fs::exists(session_dir(line->id) / "record.json"));
  {
    daemon::session_store::SessionStorage storage(sessions());
    auto prepared = storage.prepare_for_runtime(line->id, core::CredentialInventory{}, base::now_utc());
    EXPECT_TRUE(prepared) << prepared.error().display();
    storage.release_ownership();
  }
  const auto listed = daemon::registry::list_and_cleanup(sessions());
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE(fs::exists(session_dir(line->id) / "record.json")) << "swept";

  const auto second = run_shell(new_command(*this));
  ASSERT_EQ(second.status, 0) << second.out;
  const auto next = session_line(second.out);
  ASSERT_TRUE(next) << second.out;
  EXPECT_NE(next->id, line->id);
  auto next_record = daemon::registry::read_for_session(sessions(), next->id);
  ASSERT_TRUE(next_record) << next_record.error().display();
  ::kill(static_cast<pid_t>(next_record->pid), SIGTERM);
  const int next_status = reap(static_cast<pid_t>(next_record->pid));
  EXPECT_TRUE(WIFEXITED(next_status) && WEXITSTATUS(next_status) == 0);
}

// Without --no-attach the lease is claimed; without a terminal the interface cannot start, so the
// command gives the lease back and leaves the daemon up.
TEST_F(daemonize_e2e, NewWithoutNoAttachGivesTheLeaseBack) {
  const auto ran = run_shell("cd " + quoted(project()) + " && " + quoted(OW_BINARY) + " new --sessions-dir " +
                             quoted(sessions()) + " 2>&1");
  EXPECT_EQ(ran.status, 1);
  const auto listed = daemon::registry::list_and_cleanup(sessions());
  ASSERT_EQ(listed.size(), 1u) << ran.out;
  const core::SessionRecord& record = listed[0];
  EXPECT_EQ(ran.out, "Error: stage-1 capability failure: stderr is not a TTY\n");
  const std::string token =
      daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  const auto lease = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token + "' http://127.0.0.1:" +
                               std::to_string(record.port) + "/tui-attachment");
  EXPECT_EQ(lease.out, "{}");
  ::kill(static_cast<pid_t>(record.pid), SIGTERM);
  reap(static_cast<pid_t>(record.pid));
}

TEST_F(daemonize_e2e, RecordWhosePidNowBelongsToAnotherProcessIsSwept) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  daemon::credential::DaemonCredential credential;
  const auto id = prepare_session(credential);
  core::SessionRecord record;
  record.session_id = id;
  record.pid = static_cast<std::uint32_t>(sleeper);
  record.process_start_token = proc::process_start_token(sleeper).value_or(1) + 1;  // not that process
  record.port = 1;
  record.project_path = project();
  ASSERT_TRUE(daemon::registry::write_atomic(sessions(), record));
  EXPECT_TRUE(daemon::registry::list_and_cleanup(sessions()).empty());
  EXPECT_FALSE(fs::exists(session_dir(id) / "record.json"));
  ::kill(sleeper, SIGKILL);
  reap(sleeper);
}

TEST_F(daemonize_e2e, DaemonOnATakenPortFailsAndSaysSo) {
  auto taken = httpd::Listener::bind_loopback_ephemeral().value();
  daemon::credential::DaemonCredential credential;
  const auto id = prepare_session(credential);
  const std::string port = std::to_string(taken.port());
  const auto run = run_shell(quoted(OW_BINARY) + " daemon --listen 127.0.0.1:" + port + " --session-id " +
                             id.as_str() + " --harness-type tui --sessions-dir " + quoted(sessions()) + " --log-dir " +
                             quoted(logs()) + " --project-dir " + quoted(project()) + " --credential-file " +
                             quoted(session_dir(id) / "credential.json") + " --global-config-dir " + quoted(global()) +
                             " 2>&1");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("failed to bind specific port " + port + ": "), std::string::npos) << run.out;
  auto status = daemon::startup_status::read(session_dir(id) / "startup.json");
  ASSERT_TRUE(status) << status.error().display();
  const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&status->v);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->message.find("failed to bind specific port " + port + ": "), std::string::npos)
      << failed->message;
}

}  // namespace
}  // namespace ow::e2e

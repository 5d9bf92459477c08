#include "daemon/daemonize/daemonize.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/test_sockets.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::daemonize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::SessionId sid(std::string_view text) { return *core::SessionId::parse(text); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(ProbeBackoff, GrowsByHalfAndStopsAtHalfASecond) {
  const std::vector<std::pair<std::uint32_t, int>> rows = {{0, 25},   {1, 38},   {2, 56},   {3, 84},  {4, 127},
                                                           {5, 190},  {6, 285},  {7, 427},  {8, 500}, {9, 500},
                                                           {40, 500}, {UINT32_MAX, 500}};
  for (const auto& [attempt, ms] : rows) EXPECT_EQ(probe_backoff(attempt).count(), ms) << attempt;
}

DaemonizeRequest bare_request() {
  DaemonizeRequest r;
  r.sessions_dir = "/s";
  r.log_dir = "logs";
  r.project_dir = "/p";
  r.session_id = sid("0k3a9z-amber");
  r.credential_file = "/s-v1/0k3a9z-amber/credential.json";
  r.harness_type = "tui";
  return r;
}

TEST(DaemonArguments, BareRequestGivesTheSixteenFixedThenTheHarness) {
  EXPECT_EQ(daemon_arguments(bare_request(), "/abs/logs/x.log"),
            (std::vector<std::string>{"ostrawind", "daemon", "--listener-fd", "3", "--session-id", "0k3a9z-amber",
                                      "--sessions-dir", "/s", "--log-dir", "logs", "--project-dir", "/p",
                                      "--credential-file", "/s-v1/0k3a9z-amber/credential.json", "--log-file",
                                      "/abs/logs/x.log", "--harness-type", "tui"}));
}

TEST(DaemonArguments, OptionalValuesFollowInTableOrderAndOrchestratorsComeLast) {
  auto r = bare_request();
  r.parent_session_id = sid("0k3a9y-birch");
  r.project_config_dir = "/p/.ostrawind";
  r.global_config_dir = "/g";
  r.facet = "plan";
  r.initiation_prompt = "hi";
  r.todo_dir = "/t";
  r.skills_dirs = {"k1", "k2"};
  r.facets_dirs = {"f1"};
  r.subagents_dirs = {"a1"};
  r.orchestrators = {"zellij", "tmux"};
  r.resume = true;
  r.isolated = true;
  auto args = daemon_arguments(r, "L");
  const std::vector<std::string> tail(args.begin() + 16, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--parent-session-id", "0k3a9y-birch", "--project-config-dir",
                                            "/p/.ostrawind", "--global-config-dir", "/g", "--facet", "plan",
                                            "--initiation-prompt", "hi", "--resume", "--todo-dir", "/t",
                                            "--skills-dir", "k1", "--skills-dir", "k2", "--facets-dir", "f1",
                                            "--subagents-dir", "a1", "--isolated", "--harness-type", "tui",
                                            "--orchestrator", "tmux,zellij"}));
}

TEST(RegistryBudget, OneMinutePerStartedChunkOfALegacyOnlyLog) {
  struct Row {
    const char* name;
    bool resume;
    bool legacy;
    std::optional<std::uint64_t> log_bytes;  // none: no log file
    int seconds;
  };
  const std::vector<Row> rows = {
      {"new session", false, true, 1ull << 30, 30},
      {"resume in the new layout", true, false, std::nullopt, 30},
      {"legacy, no log", true, true, std::nullopt, 60},
      {"legacy, empty log", true, true, 0, 60},
      {"legacy, 200 MiB", true, true, 200ull << 20, 240},
      {"legacy, exactly 64 MiB", true, true, 64ull << 20, 60},
      {"legacy, 1 GiB", true, true, 1ull << 30, 600},
  };
  for (const auto& row : rows) {
    base::TempDir dir;
    auto r = bare_request();
    r.sessions_dir = dir / "sessions";
    r.resume = row.resume;
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(r.sessions_dir);
    if (row.legacy) {
      fs::create_directories(roots.legacy_session(r.session_id));
      if (row.log_bytes) {
        spit(roots.legacy_session(r.session_id) / "log.jsonl", "");
        fs::resize_file(roots.legacy_session(r.session_id) / "log.jsonl", *row.log_bytes);  // sparse
      }
    } else {
      session_store::SessionStorage storage(r.sessions_dir);
      ASSERT_TRUE(storage.create_new_session(r.session_id, base::now_utc()));
      storage.release_ownership();
    }
    EXPECT_EQ(registry_budget(r).count(), row.seconds) << row.name;
  }
}

TEST(IdentityDifference, NamesTheFirstFieldThatDiffers) {
  core::SessionRecord record;
  record.session_id = sid("0k3a9z-amber");
  record.pid = 42;
  record.process_start_token = 7;
  record.port = 4242;
  record.project_path = "/p";
  record.started_at = {1700000000, 0};
  const auto same = core::HealthResponse::from_session(record, base::Timestamp{1700000100, 0});
  EXPECT_EQ(identity_difference(record, same), std::nullopt) << "heartbeat and title are not compared";

  struct Row {
    std::function<void(core::HealthResponse&)> change;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {[](auto& h) { h.session_id = sid("0k3a9y-birch"); }, "session_id expected 0k3a9z-amber, got 0k3a9y-birch"},
      {[](auto& h) { h.pid = 43; }, "pid expected 42, got 43"},
      {[](auto& h) { h.process_start_token = std::nullopt; }, "process_start_token expected Some(7), got None"},
      {[](auto& h) { h.process_start_token = 8; }, "process_start_token expected Some(7), got Some(8)"},
      {[](auto& h) { h.port = 1; }, "port expected 4242, got 1"},
      {[](auto& h) { h.project_path = "/q"; }, "project_path expected /p, got /q"},
      {[](auto& h) { h.parent_session_id.v = core::SessionRef::Local{sid("0k3a9y-birch")}; },
       "parent_session_id differed"},
      {[](auto& h) { h.started_at = base::Timestamp{1700000001, 0}; },
       "started_at expected 2023-11-14T22:13:20Z, got 2023-11-14T22:13:21Z"},
      {[](auto& h) { h.pid = 43, h.port = 1; }, "pid expected 42, got 43"},
  };
  for (const auto& row : rows) {
    auto reply = same;
    row.change(reply);
    EXPECT_EQ(identity_difference(record, reply), row.detail);
  }
}

TEST(DaemonizeError, Texts) {
  const proc::WaitStatus killed{proc::WaitStatus::Kind::signaled, 12, SIGKILL};
  const std::vector<std::pair<DaemonizeError, std::string>> rows = {
      {{DaemonizeError::Fcntl{proc::SysError{EBADF}}}, "fcntl on listener fd failed: EBADF: Bad file descriptor"},
      {{DaemonizeError::Fork{proc::SysError{EAGAIN}}}, "fork failed: EAGAIN: Resource temporarily unavailable"},
      {{DaemonizeError::WaitIntermediate{proc::SysError{ETIMEDOUT}}},
       "waitpid on intermediate child failed: ETIMEDOUT: Connection timed out"},
      {{DaemonizeError::IntermediateExit{killed}}, "intermediate child exited abnormally: Signaled(Pid(12), SIGKILL)"},
      {{DaemonizeError::RegistryTimeout{30s, "check logs"}}, "daemon failed to write registry within 30s; check logs"},
      {{DaemonizeError::HealthTimeout{30s}}, "daemon wrote registry but /health never responded within 30s"},
      {{DaemonizeError::StartupFailed{"boom"}}, "daemon reported startup failure: boom"},
      {{DaemonizeError::IdentityMismatch{"pid expected 1, got 2"}},
       "daemon /health identity did not match registry record: pid expected 1, got 2"},
      {{DaemonizeError::Io{"failed to read credential for health probe: x"}},
       "io error: failed to read credential for health probe: x"},
      {{DaemonizeError::Nul{"a"}}, "nul byte in exec argument: a"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
}

// A process that holds an flock on `path` and has written its pid there.
struct LockHolder {
  pid_t pid = -1;
  explicit LockHolder(const fs::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const std::string body = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 || ::write(fd, body.data(), body.size()) < 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char c;
    ::close(ready[1]);
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(StorageLockHolder, OnlyAProcessThatStillHoldsTheLockCounts) {
  base::TempDir dir;
  const fs::path lock = dir / "storage.lock";
  EXPECT_EQ(storage_lock_holder(lock), std::nullopt) << "no file";
  for (const char* text : {"", "abc", "0", "-5", "12x", "99999999999999999999"}) {
    spit(lock, text);
    EXPECT_EQ(storage_lock_holder(lock), std::nullopt) << text;
  }
  // Our own pid, but nobody holds the lock: the file only remembers its last holder.
  spit(lock, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(storage_lock_holder(lock), std::nullopt);
  {
    LockHolder holder(lock);
    ASSERT_GT(holder.pid, 0);
    EXPECT_EQ(storage_lock_holder(lock), holder.pid);
    spit(lock, "  +" + std::to_string(holder.pid) + "\t\n");
    EXPECT_EQ(storage_lock_holder(lock), holder.pid) << "surrounding blanks and a sign are accepted";
    // The same file locked, but naming another process.
    spit(lock, std::to_string(::getpid()) + "\n");
    EXPECT_EQ(storage_lock_holder(lock), std::nullopt);
  }
  // A holder of a different file with the same pid text does not count.
  LockHolder other(dir / "other.lock");
  spit(lock, std::to_string(other.pid));
  EXPECT_EQ(storage_lock_holder(lock), std::nullopt);
}

// A session prepared the way the front end prepares one, and a stand-in program for the daemon.
class FakeDaemon : public ::testing::Test {
 protected:
  FakeDaemon() {
    sessions_ = dir_ / "sessions";
    id_ = daemon::id_gen::generate_session_id_exclusive(sessions_).value();
    startup_status::write_starting(sessions_, id_).value();
    session_store::SessionStorage storage(sessions_);
    storage.create_new_session(id_, base::now_utc()).value();
    storage.release_ownership();
    session_dir_ = storage.resolve_dir(id_);
    ::chmod(session_dir_.c_str(), 0700);
    credential_ = credential::DaemonCredential::generate();
    credential_.write_to_file(session_dir_ / "credential.json").value();
  }

  // `body` runs as the daemon; $T is the session directory, $S the staging directory. `put A B` copies
  // the way the daemon writes: whole files by rename, so the front end never reads a half-written one.
  DaemonizeRequest request(const std::string& body) {
    fs::create_directories(dir_ / "staged");
    const fs::path script = dir_ / "fake-daemon";
    spit(script, "#!/bin/sh\nT='" + session_dir_.string() + "'\nS='" + (dir_ / "staged").string() + "'\n" +
                     "put() { cp \"$1\" \"$2.part\" && mv \"$2.part\" \"$2\"; }\n" + body);
    ::chmod(script.c_str(), 0755);
    DaemonizeRequest r;
    r.sessions_dir = sessions_;
    r.log_dir = dir_ / "logs";
    r.project_dir = dir_.path();
    r.session_id = id_;
    r.exe_path = script;
    r.credential_file = session_dir_ / "credential.json";
    r.harness_type = "tui";
    r.listener = base::UniqueFd(httpd::testing::listening_socket("127.0.0.1"));
    return r;
  }

  // A file the stand-in copies into the session directory once it runs.
  void stage_failed(const std::string& message) {
    startup_status::write_failed(sessions_, id_, 1, message, std::nullopt).value();
    fs::rename(session_dir_ / "startup.json", dir_ / "staged" / "startup.json");
    startup_status::write_starting(sessions_, id_).value();
  }
  void stage_record(const core::SessionRecord& record) {
    const auto written = registry::write_atomic(sessions_, record).value();
    fs::rename(written, dir_ / "staged" / "record.json");
  }

  base::TempDir dir_;
  fs::path sessions_;
  fs::path session_dir_;
  core::SessionId id_;
  credential::DaemonCredential credential_;
};

TEST_F(FakeDaemon, ReportedFailureEndsTheWaitAndTheProgramRanWithItsLogAsOutput) {
  fs::create_directories(dir_ / "staged");
  stage_failed("config resolution: boom");
  auto r = request(
      "echo \"$@\"\nreadlink /proc/$$/fd/0\nreadlink /proc/$$/fd/3\nls /proc/$$/fd | sort -n | tr '\\n' ' '\necho\n"
      "put \"$S/startup.json\" \"$T/startup.json\"\n");
  // A relative log directory: created under the working directory, passed on unchanged.
  r.log_dir = "logs-rel";
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto spawned = daemonize_and_exec(std::move(r));
  fs::current_path(before);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon reported startup failure: config resolution: boom");

  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir_ / "logs-rel")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ-(\d+)\.log)"))) << name;
  struct stat st {};
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::istringstream lines(slurp(logs[0]));
  std::string args, fd0, fd3, fds;
  std::getline(lines, args);
  std::getline(lines, fd0);
  std::getline(lines, fd3);
  std::getline(lines, fds);
  EXPECT_EQ(args, "daemon --listener-fd 3 --session-id " + id_.as_str() + " --sessions-dir " + sessions_.string() +
                      " --log-dir logs-rel --project-dir " + dir_.path().string() + " --credential-file " +
                      (session_dir_ / "credential.json").string() + " --log-file " + logs[0].string() +
                      " --harness-type tui");
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_TRUE(fd3.starts_with("socket:")) << fd3;
  EXPECT_TRUE(fds.starts_with("0 1 2 3 ")) << fds;
}

TEST_F(FakeDaemon, MigrationProgressIsShownOnFirstSightAndOnAPhaseChange) {
  using Migrating = startup_status::StartupStatus::Migrating;
  using session_history::MigrationProgressPhase;
  fs::create_directories(dir_ / "staged");
  const auto stage = [&](const char* name, Migrating m) {
    m.session_id = id_.as_str();
    startup_status::write_migrating(dir_ / "staged" / name, startup_status::StartupStatus{m}).value();
  };
  stage("m1", {.phase = MigrationProgressPhase::main_log, .records_done = 5});
  stage("m2", {.phase = MigrationProgressPhase::subagents, .records_done = 9, .sublogs_done = 2, .sublogs_total = 3});
  stage_failed("migration: gave up");
  // The progress lines go to our standard error; the stand-in moves on once it sees each one.
  const fs::path captured = dir_ / "stderr";
  const std::string await = "n=0; until grep -q \"$1\" '" + captured.string() +
                            "' || [ $n -ge 600 ]; do n=$((n+1)); sleep 0.05; done\n";
  auto r = request("saw() {\n" + await + "}\n"
                   "put \"$S/m1\" \"$T/startup.json\"; saw '5 records'\n"
                   "put \"$S/m2\" \"$T/startup.json\"; saw 'subagent logs'\n"
                   "put \"$S/startup.json\" \"$T/startup.json\"\n");
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
  auto spawned = daemonize_and_exec(std::move(r));
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon reported startup failure: migration: gave up");
  EXPECT_EQ(slurp(captured), "Migrating session " + id_.as_str() + "\u2026 5 records\nMigrating session " +
                                 id_.as_str() + "\u2026 2/3 subagent logs\n");
}

// One connection answered with `reply`; the request it read is kept.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply)
      : OneShotServer([reply = std::move(reply)](std::uint16_t) { return reply; }) {}
  explicit OneShotServer(const std::function<std::string(std::uint16_t)>& reply_for)
      : fd_(httpd::testing::listening_socket("127.0.0.1")) {
    port_ = httpd::testing::local_port(fd_);
    thread_ = std::thread([this, reply = reply_for(port_)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() {
    // Unblocks an accept() that never got a connection (the probe failed earlier).
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST_F(FakeDaemon, AnotherSessionsServerOnTheRecordedPortIsAMismatch) {
  core::SessionRecord foreign;
  foreign.session_id = sid("0k3a9y-birch");
  foreign.pid = 4242;
  foreign.project_path = "/elsewhere";
  const std::string body = rl::to_json(core::HealthResponse::from_session(foreign, base::Timestamp{}));
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  core::SessionRecord mine;
  mine.session_id = id_;
  mine.pid = 4242;
  mine.port = server.port();
  mine.project_path = dir_.path();
  mine.started_at = base::now_utc();
  fs::create_directories(dir_ / "staged");
  stage_record(mine);
  auto spawned = daemonize_and_exec(request("put \"$S/record.json\" \"$T/record.json\"\n"));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "daemon /health identity did not match registry record: session_id expected " +
                                           id_.as_str() + ", got 0k3a9y-birch");
  EXPECT_EQ(server.request(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: "
                              "ostrawind-probe\r\nAuthorization: Bearer " +
                                  credential_.token + "\r\n\r\n");
}

TEST_F(FakeDaemon, MatchingHealthGivesTheRecordedPidAndPort) {
  core::SessionRecord mine;
  mine.session_id = id_;
  mine.pid = 4242;
  mine.process_start_token = 99;
  mine.project_path = dir_.path();
  mine.started_at = base::Timestamp{1700000000, 0};
  OneShotServer server([&](std::uint16_t port) {
    auto r = mine;
    r.port = port;
    r.session_title = "another title";  // not compared
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
           rl::to_json(core::HealthResponse::from_session(r, base::now_utc()));
  });
  mine.port = server.port();
  fs::create_directories(dir_ / "staged");
  stage_record(mine);
  auto spawned = daemonize_and_exec(request("put \"$S/record.json\" \"$T/record.json\"\n"));
  ASSERT_TRUE(spawned) << spawned.error().display();
  EXPECT_EQ(*spawned, (SpawnedDaemon{id_.as_str(), 4242, server.port()}));
}

TEST_F(FakeDaemon, InvalidCredentialIsAnIoError) {
  core::SessionRecord mine;
  mine.session_id = id_;
  mine.port = 1;
  fs::create_directories(dir_ / "staged");
  stage_record(mine);
  auto r = request("put \"$S/record.json\" \"$T/record.json\"\n");
  spit(r.credential_file, "{}");
  auto spawned = daemonize_and_exec(std::move(r));
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().display().starts_with("io error: failed to read credential for health probe: "))
      << spawned.error().display();
}

TEST_F(FakeDaemon, ArgumentWithNulIsRefusedBeforeForking) {
  auto r = request("exit 0\n");
  r.harness_type = std::string("t\0ui", 4);
  auto spawned = daemonize_and_exec(std::move(r));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().display(), "nul byte in exec argument: " + std::string("t\0ui", 4));
}

}  // namespace
}  // namespace ow::daemon::daemonize

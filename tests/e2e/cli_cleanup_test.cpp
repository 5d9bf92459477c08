// `ostrawind cleanup` through the real binary: sessions made by real runs (`exec`, `new
// --no-attach` daemons), a starred one, a live one and a legacy one, the prompt in tmux, the
// races the re-verification under the storage lock catches, the public-history spool, and
// `cleanup logs`.
#include <boost/json.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_discovery.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "private_mount.hpp"
#include "proc/start_token.hpp"
#include "session_history/lock.hpp"
#include "session_history/store.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using ::testing::HasSubstr;
using session_history::testing::slurp;
using session_history::testing::spit;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string summary(bool would, std::size_t n, std::uint64_t bytes) {
  // Sizes in these tests stay below 1 MiB.
  char size[32];
  if (bytes < 1024)
    std::snprintf(size, sizeof size, "%llu B", static_cast<unsigned long long>(bytes));
  else
    std::snprintf(size, sizeof size, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  return std::string(would ? "would delete " : "deleted ") + std::to_string(n) + (n == 1 ? " session" : " sessions") +
         (would ? ", reclaiming " : ", reclaimed ") + size + " (" + std::to_string(bytes) +
         (bytes == 1 ? " byte)" : " bytes)");
}

class CliCleanup : public ::testing::Test {
 protected:
  CliCleanup() {
    const fs::path user = fs::path(std::getenv("XDG_CONFIG_HOME")) / "ostrawind";
    fs::create_directories(user);
    spit(user / "config.yaml", std::string(kSpawnConfig));
    fs::remove(tree_.project() / ".ostrawind" / "config.yaml");  // models come from the user layer only
  }
  ~CliCleanup() override {
    for (const auto& record : daemon::registry::list_and_cleanup(sessions())) {
      if (record.pid == static_cast<std::uint32_t>(::getpid())) continue;
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      SpawnTree::reap(static_cast<pid_t>(record.pid));
    }
  }

  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  core::SessionId id_of(const std::string& text) const { return *core::SessionId::parse(text); }
  fs::path dir_of(const std::string& id) const { return daemon::history::resolve_session_dir(sessions(), id_of(id)); }

  // Standard input is /dev/null, or the line `piped` through a pipe.
  Ran run(const std::string& args, const std::optional<std::string>& piped = std::nullopt) {
    const fs::path err = tree_.logs() / "stderr.txt";
    Ran ran;
    const std::string input = piped ? "printf '%s\\n' " + e2e::quoted(fs::path(*piped)) + " | " : std::string();
    const CommandResult result = run_shell("cd " + quoted(tree_.project()) + " && " + input + OW_BINARY + " " + args +
                                           (piped ? "" : " </dev/null") + " 2>" + quoted(err));
    ran.status = result.status;
    ran.out = result.out;
    ran.err = slurp(err);
    return ran;
  }

  std::set<std::string> stored() const {
    std::set<std::string> ids;
    for (const auto& s : daemon::session_discovery::discover_resumable_sessions(sessions()))
      ids.insert(s.session_id.as_str());
    return ids;
  }
  // The session an `exec` run leaves behind.
  std::string exec_session() {
    const auto before = stored();
    const Ran ran = run("exec x");
    EXPECT_EQ(ran.status, 0) << ran.err;
    for (const auto& id : stored())
      if (!before.contains(id)) return id;
    ADD_FAILURE() << "exec left no session\n" << ran.err;
    return {};
  }
  std::string token_of(const std::string& id) const {
    auto record = daemon::registry::read_for_session(sessions(), id_of(id)).value();
    return daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  std::string curl(const std::string& id, const std::string& method, const std::string& path) const {
    const auto record = daemon::registry::read_for_session(sessions(), id_of(id)).value();
    return run_shell("curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_of(id) +
                     "' -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(record.port) + path)
        .out;
  }
  std::string spawn_daemon(const std::string& extra = "") {
    const Ran ran = run("new --no-attach " + extra);
    EXPECT_EQ(ran.status, 0) << ran.err;
    std::smatch m;
    if (!std::regex_search(ran.out, m, std::regex("session_id=([0-9a-z_-]+) "))) return {};
    return m[1];
  }
  // POST /terminate, then waits (up to 30 s) until the daemon's record is gone.
  void stop_daemon(const std::string& id) {
    const auto record = daemon::registry::read_for_session(sessions(), id_of(id)).value();
    EXPECT_THAT(curl(id, "POST", "/terminate"), ::testing::EndsWith("\n200"));
    for (int i = 0; i < 1500 && ::kill(static_cast<pid_t>(record.pid), 0) == 0; ++i) {
      ::waitpid(static_cast<pid_t>(record.pid), nullptr, WNOHANG);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(::kill(static_cast<pid_t>(record.pid), 0), 0) << "daemon still running";
  }
  // The session's last activity and its log's mtime set `age` back.
  void age(const std::string& id, std::chrono::seconds by) {
    const auto at = std::chrono::system_clock::now() - by;
    if (auto m = daemon::session_metadata::read_session_metadata(sessions(), id_of(id))) {
      m->last_activity_at = base::Timestamp::from_system(at);
      daemon::session_metadata::write_session_metadata(sessions(), id_of(id), *m).value();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_of(id) / "log.jsonl").c_str(), times, 0), 0);
  }
  std::string legacy_session(const std::string& id) {
    fs::create_directories(sessions() / id);
    spit(sessions() / id / "log.jsonl", std::string(300, 'x') + "\n");
    age(id, 72h);
    return id;
  }
  std::uint64_t size_of(const std::string& id) const {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_of(id)))
      if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
    return total;
  }

  SpawnTree tree_;
};

TEST_F(CliCleanup, OldUnstarredStoppedSessionsGoAndTheLiveOneStays) {
  if (!have_curl()) GTEST_SKIP() << "curl missing";
  const std::string old_a = exec_session();
  const std::string old_b = exec_session();
  const std::string starred = spawn_daemon("--prompt x");
  ASSERT_FALSE(starred.empty());
  EXPECT_EQ(curl(starred, "POST", "/session/star"), "{\"starred\":true}\n200");
  stop_daemon(starred);
  const std::string live = spawn_daemon();
  const std::string legacy = legacy_session("0k3a9a-legacy");
  for (const auto& id : {old_a, old_b, starred, live}) age(id, 72h);
  const std::set<std::string> all = {old_a, old_b, starred, live, legacy};
  ASSERT_EQ(stored(), all);
  const std::uint64_t bytes = size_of(old_a) + size_of(old_b) + size_of(legacy);

  const Ran dry = run("cleanup sessions --older-than 1d --dry-run");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, summary(true, 3, bytes) + "\n");
  EXPECT_EQ(stored(), all);

  const Ran piped = run("cleanup sessions --older-than 1d", "y");
  const Ran closed = run("cleanup sessions --older-than 1d");
  for (const Ran& r : {piped, closed}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: refusing to delete sessions non-interactively. Re-run with --yes to confirm, or run from "
                     "an interactive terminal.\n");
  }
  EXPECT_EQ(stored(), all);

  const Ran yes = run("cleanup sessions --older-than 1d --yes");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, summary(false, 3, bytes) + "\n");
  EXPECT_EQ(stored(), (std::set<std::string>{starred, live}));

  const std::uint64_t starred_bytes = size_of(starred);
  const Ran starred_too = run("cleanup sessions --older-than 1d --yes --delete-starred");
  EXPECT_EQ(starred_too.status, 0) << starred_too.err;
  EXPECT_EQ(starred_too.out, summary(false, 1, starred_bytes) + "\n");
  EXPECT_EQ(stored(), (std::set<std::string>{live}));
  EXPECT_TRUE(daemon::registry::read_for_session(sessions(), id_of(live)));
}

// The prompt on a terminal: what proceeds and what cancels.
TEST_F(CliCleanup, ThePromptInATerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux missing";
  const struct {
    std::string keys;
    bool proceeds;
  } rows[] = {{"Y", true}, {" yes ", true}, {"yep", false}, {"", false}};
  for (const auto& row : rows) {
    const std::string id = legacy_session("0k3a9a-prompted");
    const fs::path err = tree_.logs() / ("err-" + std::to_string(&row - rows) + ".txt");
    const std::string command = "cd " + quoted(tree_.project()) + " && " + OW_BINARY +
                                " cleanup sessions --older-than 1d 2>" + quoted(err) + "; echo \"status=$?\"; sleep 600";
    TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", command}, 120, 20});
    const auto log_text = [&] { return slurp(err); };
    for (int i = 0; i < 500 && log_text().find("Proceed? [y/N]: ") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log_text(), summary(true, 1, size_of(id)) + ". Proceed? [y/N]: ") << row.keys;
    if (!row.keys.empty()) tmux.send_bytes(row.keys);
    tmux.send_keys({"Enter"});
    ASSERT_TRUE(tmux.wait_for(std::regex("status=0"))) << row.keys;
    EXPECT_EQ(fs::exists(sessions() / id), !row.proceeds) << row.keys;
    if (!row.proceeds) {
      EXPECT_THAT(log_text(), ::testing::EndsWith("cleanup cancelled; no sessions deleted.\n"));
    }
    fs::remove_all(sessions() / id);
  }
}

// Between the prompt and the answer: one session gains a record, one a fresh `starting`
// status, one a `ready` status. Only the last goes.
TEST_F(CliCleanup, WhatChangesAfterSelectionIsCheckedUnderTheLock) {
  if (!have_tmux()) GTEST_SKIP() << "tmux missing";
  const std::string recorded = legacy_session("0k3a9a-recorded");
  const std::string starting = legacy_session("0k3a9b-starting");
  const std::string ready = legacy_session("0k3a9c-ready");
  const std::string command = "cd " + quoted(tree_.project()) + " && " + OW_BINARY +
                              " cleanup sessions --older-than 1d 2>" + quoted(tree_.logs() / "err.txt") +
                              "; echo \"status=$?\"; sleep 600";
  TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", command}, 120, 20});
  const auto err = [&] { return slurp(tree_.logs() / "err.txt"); };
  for (int i = 0; i < 500 && err().find("Proceed? [y/N]: ") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_THAT(err(), HasSubstr("would delete 3 sessions"));

  core::SessionRecord record;
  record.session_id = id_of(recorded);
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.process_start_token = proc::process_start_token(::getpid()).value();
  record.port = 1;
  daemon::registry::write_atomic(sessions(), record).value();
  daemon::startup_status::write_starting(sessions(), id_of(starting)).value();
  const auto ten_ago = std::chrono::system_clock::now() - 10s;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ten_ago.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, daemon::startup_status::path_for(sessions(), id_of(starting)).c_str(), times, 0), 0);
  daemon::startup_status::write_ready(sessions(), id_of(ready), 1, 1, "/c").value();

  tmux.send_bytes("y");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("status=1")));
  EXPECT_THAT(err(), HasSubstr("warning: retained session " + recorded + ": live owner record\n"));
  EXPECT_THAT(err(), HasSubstr("warning: retained session " + starting + ": fresh startup state\n"));
  EXPECT_THAT(err(), ::testing::EndsWith("Error: 2 of 3 selected session(s) could not be deleted\n"));
  EXPECT_TRUE(fs::exists(sessions() / recorded));
  EXPECT_TRUE(fs::exists(sessions() / starting));
  EXPECT_FALSE(fs::exists(sessions() / ready));
  (void)daemon::registry::remove(sessions(), id_of(recorded));
}

TEST_F(CliCleanup, ASessionWhoseLockAnotherProcessHoldsIsSkipped) {
  const std::string held = legacy_session("0k3a9a-held");
  legacy_session("0k3a9b-free");
  legacy_session("0k3a9c-free_too");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions());
    auto lock = session_history::SessionStorageLock::try_acquire(roots.lock_path(id_of(held)));
    (void)!::write(ready[1], lock ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, '1');
  const std::uint64_t freed = size_of("0k3a9b-free") + size_of("0k3a9c-free_too");

  const Ran ran = run("cleanup sessions --older-than 1d --yes");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, summary(false, 2, freed) + "\n");
  EXPECT_EQ(ran.err, "warning: skipped session " + held +
                         ": session storage lock held (the session may be resuming)\n"
                         "Error: 1 of 3 selected session(s) could not be deleted\n");
  EXPECT_EQ(stored(), (std::set<std::string>{held}));
}

// A session that served a fresh history checkpoint leaves its spool; cleanup removes it too.
TEST_F(CliCleanup, TheSessionsPublicHistorySpoolGoesWithIt) {
  if (!have_curl()) GTEST_SKIP() << "curl missing";
  const fs::path spools = sessions().parent_path() / (sessions().filename().string() + "-public-spool");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string id = spawn_daemon("--prompt x");
    ASSERT_FALSE(id.empty());
    EXPECT_THAT(curl(id, "GET", "/history?checkpoint=fresh"), ::testing::EndsWith("\n200"));
    stop_daemon(id);
    ASSERT_TRUE(fs::exists(spools / id)) << "the spool of " << id;
    age(id, 72h);
    ids.push_back(id);
  }
  Ran ran = run("cleanup sessions --older-than 1d --yes --sessions-dir " + quoted(sessions()) + " --dry-run");
  EXPECT_THAT(ran.out, HasSubstr("would delete 2 sessions"));

  // The second session's spool cannot be removed: a read-only mount of its own.
  const fs::path second = spools / ids[1];
  const bool read_only = enter_private_mount_namespace() &&
                         ::mount(second.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, second.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  ran = run("cleanup sessions --older-than 1d --yes");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, ::testing::StartsWith("deleted 2 sessions, reclaimed "));
  EXPECT_FALSE(fs::exists(spools / ids[0]));
  EXPECT_TRUE(stored().empty());
  if (read_only) {
    EXPECT_THAT(ran.err, HasSubstr("warning: session " + ids[1] +
                                   " deleted, but its public history spool could not be removed: "));
    unmount(second);
  } else {
    std::cerr << "no read-only mount here: the spool warning is not tried\n";
    EXPECT_FALSE(fs::exists(spools / ids[1]));
  }
}

TEST_F(CliCleanup, LogsOlderThanTheCutOff) {
  const fs::path logs = tree_.logs() / "daemon-logs";
  fs::create_directories(logs / "old-subdir");
  spit(logs / "old-a.log", std::string(1000, 'a'));
  spit(logs / "old-b.txt", std::string(24, 'b'));
  spit(logs / "new.log", "n");
  spit(tree_.logs() / "target.log", "t");
  fs::create_symlink(tree_.logs() / "target.log", logs / "old-link.log");
  const auto two_hours_ago = std::chrono::system_clock::now() - 2h;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(two_hours_ago.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  for (const char* name : {"old-a.log", "old-b.txt", "old-subdir", "old-link.log"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree_.logs() / "target.log").c_str(), times, 0), 0);

  const Ran dry = run("cleanup logs --older-than 1h --dry-run --logs-dir " + quoted(logs));
  EXPECT_EQ(dry.out, "would delete 2 log files, reclaiming 1.0 KB (1024 bytes)\n");
  const Ran ran = run("cleanup logs --older-than 1h --yes --logs-dir " + quoted(logs));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "deleted 2 log files, reclaimed 1.0 KB (1024 bytes)\n");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"new.log", "old-subdir", "old-link.log"}));
  EXPECT_TRUE(fs::exists(tree_.logs() / "target.log"));

  const Ran missing = run("cleanup logs --older-than 1h --logs-dir " + quoted(tree_.logs() / "none"));
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "deleted 0 log files, reclaimed 0 B (0 bytes)\n");
  EXPECT_EQ(run("cleanup logs --dry-run --logs-dir " + quoted(tree_.logs() / "none")).out,
            "would delete 0 log files, reclaiming 0 B (0 bytes)\n");

  // A summary that cannot be written fails the command.
  const CommandResult full = run_shell(std::string(OW_BINARY) + " cleanup logs --dry-run --logs-dir " +
                                       quoted(tree_.logs() / "none") + " </dev/null 2>&1 >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "Error: failed to write summary to output: No space left on device (os error 28)\n");
}

// A log file that cannot be removed: a warning, the summary of what went, then the failure.
TEST_F(CliCleanup, ALogFileThatCannotBeDeleted) {
  const fs::path logs = tree_.logs() / "stuck-logs";
  fs::create_directories(logs);
  spit(logs / "old.log", "12345");
  const auto old = std::chrono::system_clock::now() - 2h;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs / "old.log").c_str(), times, 0), 0);
  if (!enter_private_mount_namespace() || ::mount(logs.c_str(), logs.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace";
  ASSERT_EQ(::mount(nullptr, logs.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const Ran ran = run("cleanup logs --older-than 1h --yes --logs-dir " + quoted(logs));
  unmount(logs);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "deleted 0 log files, reclaimed 0 B (0 bytes)\n");
  EXPECT_EQ(ran.err, "warning: failed to delete log file " + (logs / "old.log").string() +
                         ": Read-only file system (os error 30)\nError: 1 of 1 selected log file(s) could not be deleted\n");
  EXPECT_TRUE(fs::exists(logs / "old.log"));
}

}  // namespace
}  // namespace ow::e2e

// `ostrawind reap` through the real binary against real daemons (`new --no-attach`) and against
// python3 stand-ins that lead their own process group, ignore SIGTERM and answer (or never
// answer) the shutdown request; the signal checks and the credential clean-up in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cli/commands/reap/reap.hpp"
#include "cli_session.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "e2e_spawn.hpp"
#include "proc/start_token.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using ::testing::HasSubstr;
using session_history::testing::slurp;
using session_history::testing::spit;
namespace reap = cli::commands::reap;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Answers GET with `{}` (no attachment) and POST /terminate as the daemon does, without exiting; in the
// "hang" mode the guarded request is never answered. SIGTERM is ignored.
constexpr std::string_view kStandIn = R"PY(
import http.server, os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
mode, port_file = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.reply(b"{}")
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if mode == "hang" and "only_if_unattached" in self.path:
            time.sleep(3600)
        self.reply(b'{"status":"terminating"}')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

class CliReap : public ::testing::Test {
 protected:
  ~CliReap() override {
    for (const auto& record : daemon::registry::list_and_cleanup(sessions())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      SpawnTree::reap(static_cast<pid_t>(record.pid));
    }
    for (const pid_t pid : children_) {
      ::kill(-pid, SIGKILL);   // a stand-in's group
      ::kill(pid, SIGKILL);
      SpawnTree::reap(pid);
    }
  }

  // The default sessions directory, where `new --no-attach` records its daemons.
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  Ran run(const std::string& args) {
    const fs::path err = tree_.logs() / "stderr.txt";
    // setsid: no controlling terminal, as under a scheduler or in a pipeline.
    const CommandResult result = run_shell("cd " + quoted(tree_.project()) + " && setsid -w " + OW_BINARY + " " + args +
                                           " </dev/null 2>" + quoted(err));
    return {result.status, result.out, slurp(err)};
  }

  // A python3 stand-in leading its own process group, with a record under tree_.sessions()
  // naming its pid, start token, port and a credential file in its session directory.
  core::SessionRecord stand_in(std::string_view mode) {
    const fs::path script = tree_.logs() / "stand_in.py";
    spit(script, kStandIn);
    const fs::path port_file = tree_.logs() / ("port-" + std::to_string(children_.size()));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execlp("python3", "python3", script.c_str(), std::string(mode).c_str(), port_file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    children_.push_back(pid);
    for (int i = 0; i < 300 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    daemon::credential::DaemonCredential credential;
    core::SessionRecord record;
    record.session_id = tree_.prepare_session(credential);
    record.pid = static_cast<std::uint32_t>(pid);
    record.process_start_token = proc::process_start_token(pid).value();
    record.port = static_cast<std::uint16_t>(std::stoi(slurp(port_file)));
    record.project_path = tree_.project();
    record.session_title = "";
    record.credential_file_path = tree_.session_dir(record.session_id) / "credential.json";
    daemon::registry::write_atomic(tree_.sessions(), record).value();
    return record;
  }
  bool record_exists(const core::SessionRecord& record) const {
    return fs::exists(daemon::registry::path_for(tree_.sessions(), record.session_id));
  }
  std::string sessions_flag() const { return "--sessions-dir " + quoted(tree_.sessions()); }

  SpawnTree tree_;
  std::vector<pid_t> children_;
};

TEST_F(CliReap, ForceSweepStopsOnlyTheUnattachedDaemon) {
  auto free = CliSession::start(tree_.project(), sessions());
  ASSERT_TRUE(free) << free.error();
  auto held = CliSession::start(tree_.project(), sessions());
  ASSERT_TRUE(held) << held.error();
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  children_.push_back(holder);
  const HttpReply claim = held->request(tree_.logs() / "claim.json", "POST", "/tui-attachment/claim",
                                        R"({"pid":)" + std::to_string(holder) + R"(,"terminal_label":"xterm"})");
  ASSERT_EQ(claim.status, 200) << claim.body;
  const auto free_record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(free->id)).value();

  // Without --force and without a terminal nothing is stopped.
  Ran piped = run("reap");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, free->id + "  " + free_record.session_title + "\n");
  EXPECT_THAT(piped.err, ::testing::StartsWith(
                             "Error: cannot open /dev/tty; pass --force to reap non-interactively: "));
  EXPECT_EQ(held->request(tree_.logs() / "none", "GET", "/health").status, 200);
  EXPECT_EQ(free->request(tree_.logs() / "none", "GET", "/health").status, 200);

  Ran forced = run("reap --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, free->id + "  " + free_record.session_title + "\n" + free->id + ": already exited\n");
  EXPECT_EQ(forced.err, "");
  EXPECT_FALSE(fs::exists(daemon::registry::path_for(sessions(), free_record.session_id)));
  EXPECT_FALSE(fs::exists(*free_record.credential_file_path));
  EXPECT_EQ(held->request(tree_.logs() / "none", "GET", "/health").status, 200) << "the attached daemon runs on";

  // Only the attached one is left: nothing to reap.
  Ran again = run("reap");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "no unattached local sessions found.\n");
}

// Standard output is a pipe whose reader has gone: the daemon is still stopped and the command
// fails at the end, saying so on standard error.
TEST_F(CliReap, AClosedOutputDoesNotEndTheSweep) {
  auto session = CliSession::start(tree_.project(), sessions());
  ASSERT_TRUE(session) << session.error();
  const fs::path script = tree_.logs() / "closed_stdout.py";
  spit(script, R"PY(
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
ran = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
sys.stdout.write("%d\n%s" % (ran.returncode, ran.stderr.decode()))
)PY");
  const CommandResult ran =
      run_shell("python3 " + quoted(script) + " " + OW_BINARY + " reap --force");
  EXPECT_EQ(ran.out, "1\nError: failed to write the command's output: standard output or error is closed\n");
  const auto record_path = daemon::registry::path_for(sessions(), *core::SessionId::parse(session->id));
  EXPECT_FALSE(fs::exists(record_path)) << "the daemon was stopped all the same";
}

// One stand-in acknowledges and ignores everything, the other never answers the guarded request.
TEST_F(CliReap, EscalatesOnlyWhenAttachmentSafeShutdownWasConfirmed) {
  const core::SessionRecord stubborn = stand_in("ack");
  const core::SessionRecord silent = stand_in("hang");
  // The title a user set wins over the inferred one; without either, "untitled session".
  daemon::session_metadata::SessionMetadata meta;
  meta.session_id = silent.session_id;
  meta.project_path = tree_.project();
  meta.inferred_title = "inferred";
  meta.overridden_title = "Renamed";
  daemon::session_metadata::write_session_metadata(tree_.sessions(), silent.session_id, meta).value();
  ASSERT_TRUE(daemon::session_metadata::read_session_metadata(tree_.sessions(), silent.session_id));
  const bool stubborn_first = stubborn.session_id.as_str() < silent.session_id.as_str();
  const std::string a = stubborn.session_id.as_str(), b = silent.session_id.as_str();

  Ran swept = run("reap --force " + sessions_flag());
  EXPECT_EQ(swept.status, 1);
  const std::string listing = stubborn_first ? a + "  untitled session\n" + b + "  Renamed\n"
                                             : b + "  Renamed\n" + a + "  untitled session\n";
  EXPECT_EQ(swept.out, listing + a + ": killed\n");
  EXPECT_EQ(swept.err, "Error: reap failed:\n" + b + ": cannot verify attachment-safe shutdown; not escalated\n");
  EXPECT_FALSE(record_exists(stubborn));
  EXPECT_FALSE(fs::exists(*stubborn.credential_file_path));
  EXPECT_EQ(::kill(silent.pid, 0), 0) << "never signalled";
  EXPECT_TRUE(record_exists(silent));

  // Targeted, the plain request is acknowledged but the stand-in stays: SIGTERM, then SIGKILL.
  Ran targeted = run("reap " + b + " --force " + sessions_flag());
  EXPECT_EQ(targeted.status, 0) << targeted.err;
  EXPECT_EQ(targeted.out, b + ": killed\n");
  EXPECT_EQ(targeted.err, "");
  EXPECT_FALSE(record_exists(silent));
  EXPECT_FALSE(fs::exists(*silent.credential_file_path));
}

TEST_F(CliReap, TargetedRefusals) {
  daemon::credential::DaemonCredential credential;
  const core::SessionId stopped = tree_.prepare_session(credential);
  const core::SessionId managed = tree_.prepare_session(credential);
  core::SessionRecord record;
  record.session_id = managed;
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.process_start_token = proc::process_start_token(::getpid()).value();
  record.project_path = tree_.project();
  record.fenrock_managed = true;
  daemon::registry::write_atomic(tree_.sessions(), record).value();
  // A record copied into another session's directory.
  const core::SessionId copied = tree_.prepare_session(credential);
  fs::copy_file(daemon::registry::path_for(tree_.sessions(), managed),
                daemon::registry::path_for(tree_.sessions(), copied));
  const std::string unknown = "0k3a9z-amber";
  struct Row {
    std::string id;
    std::string err;
  } rows[] = {
      {stopped.as_str(), "Error: session " + stopped.as_str() + " is not running\n"},
      {unknown, "Error: no such session: " + unknown + "\n"},
      {managed.as_str(), "Error: session " + managed.as_str() + " is managed by an Fenrock; stop it through the Fenrock\n"},
      {copied.as_str(), "Error: failed to read session record \"" +
                            daemon::registry::path_for(tree_.sessions(), copied).string() +
                            "\": the record belongs to a different session (moved or hand-edited)\n"},
  };
  for (const auto& row : rows) {
    Ran ran = run("reap " + row.id + " " + sessions_flag());
    EXPECT_EQ(ran.status, 1) << row.id;
    EXPECT_EQ(ran.out, "") << row.id;
    EXPECT_EQ(ran.err, row.err);
  }
  // The sweep passes over a Fenrock's session without a word.
  Ran swept = run("reap " + sessions_flag());
  EXPECT_EQ(swept.status, 0);
  EXPECT_EQ(swept.out, "no unattached local sessions found.\n");
  EXPECT_EQ(swept.err, "");
}

// A person at the prompt: "n", an empty line and Ctrl-D abort; "Y" proceeds.
TEST_F(CliReap, ConfirmationInTmux) {
  auto session = CliSession::start(tree_.project(), sessions());
  ASSERT_TRUE(session) << session.error();
  const std::string script = "cd " + quoted(tree_.project()) + " && for i in 1 2 3 4; do " + OW_BINARY +
                             " reap; echo \"status=$?\"; done; sleep 600";
  TmuxSession tmux({.command = {"sh", "-c", script}});
  const auto count = [&](const std::string& text) {
    const std::string screen = tmux.screen();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  const auto wait_count = [&](const std::string& text, std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (count(text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  const std::string prompt = "Kill session(s)? [y/N]";   // tmux trims the trailing space
  const std::vector<std::vector<std::string>> aborts = {{"n", "Enter"}, {"Enter"}, {"C-d"}};
  for (std::size_t i = 0; i < aborts.size(); ++i) {
    ASSERT_TRUE(wait_count(prompt, i + 1)) << tmux.screen();
    EXPECT_THAT(tmux.screen(), HasSubstr(session->id + "  "));
    tmux.send_keys(aborts[i]);
    ASSERT_TRUE(wait_count("aborted; nothing was killed.", i + 1)) << tmux.screen();
    ASSERT_TRUE(wait_count("status=0", i + 1)) << tmux.screen();
  }
  EXPECT_EQ(session->request(tree_.logs() / "none", "GET", "/health").status, 200);
  ASSERT_TRUE(wait_count(prompt, 4)) << tmux.screen();
  tmux.send_keys({"Y", "Enter"});
  ASSERT_TRUE(wait_count(session->id + ": already exited", 1)) << tmux.screen();
  EXPECT_TRUE(wait_count("status=0", 4)) << tmux.screen();
}

// Fixed process facts: the own group is 100; pid 4242 has start token 7.
class FakeFacts final : public reap::ProcessFacts {
 public:
  pid_t own_process_group() const override { return 100; }
  std::expected<std::uint64_t, proc::LivenessError> start_token(pid_t pid) const override {
    if (pid == 4242 || static_cast<std::uint32_t>(pid) > 2147483647u) return 7;
    return std::unexpected(proc::LivenessError{proc::LivenessError::Kind::not_found, pid, {}});
  }
  std::expected<pid_t, int> process_group(pid_t pid) const override {
    if (pid == 4242) return 4242;
    return std::unexpected(pid == 5 ? EPERM : ESRCH);
  }
};

TEST(ReapSignalTarget, VerifiesTheRecordedProcessGroup) {
  const FakeFacts facts;
  struct Row {
    std::string name;
    std::uint32_t pid;
    std::optional<std::uint64_t> token;
    pid_t group;
    std::variant<pid_t, std::nullopt_t, std::string> want;
  } rows[] = {
      {"leader", 4242, 7, 4242, pid_t{-4242}},
      {"no token recorded", 4242, std::nullopt, 4242, std::string("cannot safely escalate: no process start token recorded")},
      {"pid reused", 4242, 8, 4242, std::nullopt},
      {"process gone", 4243, 7, 4243, std::nullopt},
      {"group below 2", 4242, 7, 1, std::string("cannot safely escalate: target process group is invalid")},
      {"own group", 4242, 7, 100, std::string("cannot safely escalate: target process group belongs to reap")},
      {"not leading", 4242, 7, 4000, std::string("cannot safely escalate: target does not lead its own process group")},
      {"pid out of range", 3000000000u, 7, 4242,
       std::string("cannot safely escalate: target pid is outside the supported process-group range")},
  };
  for (const auto& row : rows) {
    core::SessionRecord record;
    record.pid = row.pid;
    record.process_start_token = row.token;
    auto got = reap::verify_signal_target(record, row.group, facts);
    if (const auto* error = std::get_if<std::string>(&row.want)) {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), *error) << row.name;
    } else if (std::holds_alternative<std::nullopt_t>(row.want)) {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_EQ(*got, std::nullopt) << row.name;
    } else {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      EXPECT_EQ(*got, std::get<pid_t>(row.want)) << row.name;
    }
  }
}

TEST(ReapSignalTarget, ProcessGroupOfAPid) {
  const FakeFacts facts;
  EXPECT_EQ(reap::target_process_group(4242, facts).value(), 4242);
  EXPECT_EQ(reap::target_process_group(4243, facts).value(), std::nullopt);   // ESRCH: gone
  EXPECT_EQ(reap::target_process_group(5, facts).error(), "cannot safely escalate: getpgid failed for pid 5");
  EXPECT_EQ(reap::target_process_group(0, facts).error(), "cannot safely escalate: pid 0 is invalid");
  EXPECT_EQ(reap::target_process_group(2147483648u, facts).error(),
            "cannot safely escalate: pid 2147483648 is outside the supported range");
}

TEST(ReapConfirmation, OnlyYesProceeds) {
  for (std::string_view yes : {"y", "Y", "yes", " YeS \r"}) EXPECT_TRUE(reap::confirmation_accepted(yes)) << yes;
  for (std::string_view no : {"", "n", "no", "yess", "y e s", "\xff"}) EXPECT_FALSE(reap::confirmation_accepted(no)) << no;
}

// After a forced stop of a record whose start token no longer matches its pid (the process a
// sleep that leads its own group): no signal, then the credential clean-up of each row.
TEST(ReapCleanup, NothingOutsideTheSessionDirectoriesIsDeleted) {
  SpawnTree tree;
  const fs::path outside = tree.logs() / "elsewhere";
  fs::create_directories(outside);
  const fs::path bait = outside / "credential.json";
  struct Row {
    std::string name;
    bool link;            // the session's credential.json is a link to the bait
    std::string credential_path;   // as recorded; empty: the session's own file
    std::string warning;  // what follows "{id}: credential file cleanup skipped: "
    bool own_file_removed;
  } rows[] = {
      {"own file", false, "", "", true},
      {"traversal to a file elsewhere", false, "../../elsewhere/credential.json", "", true},
      {"symbolic link", true, "", "refusing credential symlink: ", false},
      {"no file name", false, "/", "credential path has no file name: /", false},
  };
  for (const auto& row : rows) {
    spit(bait, "keep");
    daemon::credential::DaemonCredential credential;
    const core::SessionId id = tree.prepare_session(credential);
    const fs::path own = tree.session_dir(id) / "credential.json";
    if (row.link) {
      fs::remove(own);
      fs::create_symlink(bait, own);
    }
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::setpgid(0, 0);
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(sleeper, sleeper);
    core::SessionRecord record;
    record.session_id = id;
    record.pid = static_cast<std::uint32_t>(sleeper);
    record.process_start_token = proc::process_start_token(sleeper).value() + 1;
    record.credential_file_path = row.credential_path.empty() ? own : fs::path(row.credential_path);
    daemon::registry::write_atomic(tree.sessions(), record).value();

    const fs::path err_file = tree.logs() / "err.txt";
    const base::UniqueFd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    reap::Streams streams(STDOUT_FILENO, err.get());
    auto done = reap::escalate_with_signals(tree.sessions(), record, streams);
    EXPECT_TRUE(done) << row.name << ": " << (done ? std::string() : done.error());
    EXPECT_EQ(::kill(sleeper, 0), 0) << row.name << ": never signalled";
    ::kill(sleeper, SIGKILL);
    SpawnTree::reap(sleeper);
    EXPECT_EQ(slurp(bait), "keep") << row.name;
    EXPECT_FALSE(fs::exists(daemon::registry::path_for(tree.sessions(), id))) << row.name;
    EXPECT_EQ(!fs::exists(fs::symlink_status(own)), row.own_file_removed) << row.name;
    const std::string warned = slurp(err_file);
    if (row.warning.empty()) {
      EXPECT_EQ(warned, "") << row.name;
    } else {
      EXPECT_THAT(warned, ::testing::StartsWith(id.as_str() + ": credential file cleanup skipped: " + row.warning))
          << row.name;
    }
  }
}

}  // namespace
}  // namespace ow::e2e

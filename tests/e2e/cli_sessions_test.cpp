// Sessions from the command line, through the real binary: `new --no-attach` with its first
// prompt and overrides, `attach` against held and free leases, and `ostrawind` alone finding or
// spawning its project's daemon. Every daemon the tests start is stopped and reaped.
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "proc/start_token.hpp"

namespace ow::e2e {
namespace {

using ::testing::HasSubstr;
using session_history::testing::slurp;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class CliSessions : public ::testing::Test {
 protected:
  ~CliSessions() override {
    // Stop every daemon this test started (SIGTERM; we are their subreaper).
    for (const auto& record : daemon::registry::list_and_cleanup(sessions())) {
      if (record.pid == static_cast<std::uint32_t>(::getpid())) continue;   // a record written by the test
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      SpawnTree::reap(static_cast<pid_t>(record.pid));
    }
  }

  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // The binary run in the project directory (or `dir`); `env` are assignments put before it.
  Ran run(const std::string& args, const std::string& env = "", const fs::path& dir = {}) {
    const fs::path err = tree_.logs() / "stderr.txt";
    Ran ran;
    CommandResult result = run_shell("cd " + quoted(dir.empty() ? tree_.project() : dir) +
                                     " && env -u TMUX -u ZELLIJ -u DUDER_ENV " + env +
                                     " " + OW_BINARY + " " + args + " 2>" + quoted(err));
    ran.status = result.status;
    ran.out = result.out;
    ran.err = slurp(err);
    return ran;
  }

  struct Spawned {
    std::string id;
    std::uint16_t port = 0;
  };
  // `new --no-attach`'s one line.
  static Spawned parse_line(const std::string& out) {
    std::smatch m;
    const std::regex line("session_id=([0-9a-z_-]+) port=([0-9]+)\n");
    if (!std::regex_match(out, m, line)) return {};
    return {m[1], static_cast<std::uint16_t>(std::stoi(m[2]))};
  }
  core::SessionRecord record_of(const std::string& id) {
    return daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id)).value();
  }
  std::string token_of(const std::string& id) {
    return daemon::credential::DaemonCredential::read_and_validate(*record_of(id).credential_file_path).value().token;
  }
  // curl's body and then the status on its own line.
  std::string curl(const std::string& id, const std::string& method, const std::string& path, const std::string& body = "") {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_of(id) + "'";
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data '" + body + "'";
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(record_of(id).port) + path;
    return run_shell(command).out;
  }
  std::size_t session_dirs() const {
    std::size_t n = 0;
    // The session directories live in the sessions directory's siblings too (the v1 layout).
    if (fs::exists(sessions()))
      for (const auto& entry : fs::recursive_directory_iterator(sessions().parent_path()))
        if (entry.path().filename() == "credential.json") ++n;
    return n;
  }

  // A record.json for `id` in this project naming `port`, kept by the sweep (our own pid).
  core::SessionRecord write_record(std::string_view id, std::uint16_t port) {
    fs::create_directories(sessions());
    const fs::path private_dir = tree_.logs() / "private";
    fs::create_directories(private_dir);
    fs::permissions(private_dir, fs::perms::owner_all);
    const fs::path credential = private_dir / "credential.json";
    daemon::credential::DaemonCredential::generate().write_to_file(credential).value();
    core::SessionRecord record;
    record.session_id = *core::SessionId::parse(id);
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.process_start_token = proc::process_start_token(::getpid()).value();
    record.port = port;
    record.project_path = tree_.project();
    record.credential_file_path = credential;
    daemon::registry::write_atomic(sessions(), record).value();
    return record;
  }
  std::string tui_logs() const {
    std::string logs;
    for (const auto& entry : fs::recursive_directory_iterator(tree_.logs().parent_path()))
      if (entry.is_regular_file() && entry.path().string().ends_with("-tui.log")) logs += slurp(entry.path());
    return logs;
  }

  SpawnTree tree_;
};

TEST_F(CliSessions, NoAttachWithAFirstPrompt) {
  Ran ran = run("new --no-attach --prompt hello");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Spawned s = parse_line(ran.out);
  ASSERT_FALSE(s.id.empty()) << ran.out;
  EXPECT_EQ(s.port, record_of(s.id).port);
  if (ran.err.empty()) {
    const std::string history = curl(s.id, "GET", "/history");
    EXPECT_THAT(history, ::testing::EndsWith("\n200"));
    EXPECT_THAT(history, HasSubstr("hello"));
  } else {
    // POST /prompt not built into this daemon yet: its 501 is only a warning.
    EXPECT_THAT(ran.err, ::testing::StartsWith("warning: prompt submission did not complete: failed to submit prompt: "
                                               "unexpected response status 501: "));
    EXPECT_THAT(ran.err, HasSubstr("; the daemon may still be processing it\n"));
  }

  Ran blank = run("new --no-attach --prompt '   '");
  EXPECT_EQ(blank.status, 0);
  EXPECT_FALSE(parse_line(blank.out).id.empty()) << blank.out;
  EXPECT_EQ(blank.err, "");   // nothing submitted, nothing to warn about
}

// A new session is titled by its Git branch, or else by the last two folders of its project.
TEST_F(CliSessions, TheDefaultTitleIsTheBranchOrTheProjectFolders) {
  // The configuration in the user layer only: models may not come from a project's.
  const fs::path user_config = fs::path(std::getenv("XDG_CONFIG_HOME")) / "ostrawind";
  fs::create_directories(user_config);
  session_history::testing::spit(user_config / "config.yaml", kSpawnConfig);
  fs::remove(tree_.project() / ".ostrawind" / "config.yaml");
  ASSERT_EQ(run_shell("cd " + quoted(tree_.project()) +
                      " && git init -q . && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m first"
                      " && git checkout -q -b feature/x")
                .status,
            0);
  const fs::path app = tree_.logs().parent_path() / "work" / "app";
  fs::create_directories(app);
  struct Row {
    fs::path dir;
    std::string title;
  };
  for (const Row& row : {Row{tree_.project(), "feature/x"}, Row{app, "work/app"}}) {
    Ran spawned = run("new --no-attach", "", row.dir);
    ASSERT_EQ(spawned.status, 0) << spawned.err;
    const Spawned s = parse_line(spawned.out);
    ASSERT_FALSE(s.id.empty()) << spawned.out;
    EXPECT_THAT(curl(s.id, "GET", "/state"), HasSubstr("\"session_title\":\"" + row.title + "\"")) << row.dir;
    EXPECT_EQ(record_of(s.id).session_title, row.title) << "record.json";
  }
}

TEST_F(CliSessions, AnOverrideTheDaemonRefusesFailsTheCommand) {
  Ran ran = run("new --no-attach --model nope");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_THAT(ran.err, ::testing::StartsWith(
                           "Error: failed to apply `ostrawind new` overrides; cleanup was attempted on a best-effort basis "
                           "and earlier overrides may remain committed: --model nope: "));
  // Its best-effort terminate stops the daemon it spawned, which removes its record.json on the
  // way out (the daemon is not our child: wait for the file, boundedly).
  auto records = [&] {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(sessions(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "record.json") ++n;
    return n;
  };
  for (int i = 0; i < 600 && records() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(records(), 0) << "no daemon is left behind";
}

TEST_F(CliSessions, AttachAgainstAHeldAndAFreedLease) {
  Ran spawned = run("new --no-attach");
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const Spawned s = parse_line(spawned.out);
  ASSERT_FALSE(s.id.empty());

  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string claim = curl(s.id, "POST", "/tui-attachment/claim",
                                 R"({"pid":)" + std::to_string(holder) + R"(,"terminal_label":"xterm"})");
  ASSERT_THAT(claim, ::testing::EndsWith("\n200")) << claim;

  Ran held = run("attach " + s.id);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.err, "Session " + s.id + " already has an attached local TUI (pid " + std::to_string(holder) +
                          ", xterm). Use that TUI, detach it with Ctrl+D, or close that terminal before attaching "
                          "again.\nYou can start another session in this directory with `ostrawind new`.\n");

  ::kill(holder, SIGKILL);
  SpawnTree::reap(holder);
  Ran took = run("attach " + s.id, "TMUX=x DUDER_ENV=1");
  EXPECT_EQ(took.status, 1);
  // Without a terminal the interface cannot start; the lease is given back and the daemon runs on.
  EXPECT_EQ(took.err, "Error: stage-1 capability failure: stderr is not a TTY\n");
  const std::string meta = slurp(daemon::session_metadata::metadata_path(sessions(), *core::SessionId::parse(s.id)));
  EXPECT_THAT(meta, HasSubstr(R"("harness_type":"tui")"));
  EXPECT_THAT(meta, HasSubstr(R"("orchestrators":["duder","tmux"])"));
  EXPECT_EQ(curl(s.id, "GET", "/tui-attachment"), "{}\n200");
}

// The lease and client-context routes on a real daemon, driven by a python3 client over one
// connection: each row's answer as status and body.
TEST_F(CliSessions, LeaseAndContextRoutesOnARealDaemon) {
  Ran spawned = run("new --no-attach");
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const Spawned s = parse_line(spawned.out);
  ASSERT_FALSE(s.id.empty());
  const pid_t first = ::fork();
  if (first == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string a = std::to_string(first);
  const std::string me = std::to_string(::getpid());
  struct Row {
    std::string method, path, body;
    int status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"POST", "/tui-attachment/claim", R"({"pid":)" + a + R"(,"terminal_label":" xterm "})", 200, R"("heartbeat_interval_seconds":20)"},
      {"POST", "/tui-attachment/claim", R"({"pid":)" + me + "}", 409,
       R"("message":"an interactive TUI is already attached to this daemon from xterm (pid )" + a + ")\""},
      {"POST", "/tui-attachment/claim", R"({"pid":)" + me + R"(,"terminal_label":")" + std::string(81, 'x') + R"("})", 400,
       "invalid terminal label: terminal label must be at most 80 Unicode scalar values"},
      {"POST", "/tui-attachment/claim", R"({"pid":)" + me + R"(,"terminal_label":"a\tb"})", 400,
       "invalid terminal label: terminal label contains a control character"},
      {"POST", "/tui-attachment/claim", R"({"pid":0})", 400, "pid must be a positive process id"},
      {"POST", "/tui-attachment/heartbeat", R"({"lease_id":"LEASE","pid":)" + a + "}", 200, R"({"expires_at":")"},
      {"POST", "/tui-attachment/heartbeat", R"({"lease_id":"LEASE","pid":)" + me + "}", 409,
       "TUI attachment heartbeat owner does not match lease"},
      {"GET", "/tui-attachment", "", 200, R"({"active":{"active_pid":)" + a + ","},
      {"DELETE", "/tui-attachment/0190a1b2-0000-7000-8000-000000000000", "", 204, ""},
      {"DELETE", "/tui-attachment/LEASE", "", 204, ""},
      {"GET", "/tui-attachment", "", 200, "{}"},
      {"POST", "/client-context", R"({"harness_type":"  Tui  ","orchestrators":[" Tmux","tmux","zellij"]})", 200,
       R"({"harness_type":"Tui","orchestrators":["tmux","zellij"]})"},
      {"POST", "/client-context", R"({"harness_type":"exec","orchestrators":["  "]})", 400,
       "orchestrator entries must not be empty"},
      {"POST", "/client-context", "{}", 200, R"({"harness_type":"Tui","orchestrators":["tmux","zellij"]})"},
  };
  // The first claim's lease id stands in for LEASE in the later rows.
  std::string requests = "[";
  for (const auto& row : rows) {
    if (requests.size() > 1) requests += ",";
    requests += "[\"" + row.method + "\",\"" + row.path + "\"," +
                (row.body.empty() ? std::string("null") : rl::to_json(row.body)) + "]";
  }
  requests += "]";
  const fs::path script = tree_.logs() / "lease_client.py";
  const fs::path input = tree_.logs() / "requests.json";
  session_history::testing::spit(input, requests);
  session_history::testing::spit(script, R"PY(
import http.client, json, sys
port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port)
lease = ""
for method, target, body in json.load(open(path)):
    target = target.replace("LEASE", lease)
    headers = {"Authorization": "Bearer " + token}
    if body is not None:
        body = body.replace("LEASE", lease)
        headers["Content-Type"] = "application/json"
    conn.request(method, target, body=body, headers=headers)
    answer = conn.getresponse()
    text = answer.read().decode()
    if not lease and answer.status == 200 and "lease_id" in text:
        lease = json.loads(text)["lease_id"]
    print(answer.status, text)
)PY");
  const CommandResult ran = run_shell("python3 " + quoted(script) + " " + std::to_string(s.port) + " " + token_of(s.id) +
                                      " " + quoted(input));
  std::vector<std::string> lines;
  std::stringstream stream(ran.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), rows.size()) << ran.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::StartsWith(std::to_string(rows[i].status) + " ")) << rows[i].method << " " << rows[i].path;
    EXPECT_THAT(lines[i], HasSubstr(rows[i].text)) << rows[i].method << " " << rows[i].path;
  }
  const fs::path marker = daemon::session_metadata::metadata_path(sessions(), *core::SessionId::parse(s.id)).parent_path() /
                          "tui-attachment.changed";
  EXPECT_THAT(slurp(marker), ::testing::MatchesRegex(R"(20[0-9-]+T[0-9:.]+\+00:00)"));
  ::kill(first, SIGKILL);
  SpawnTree::reap(first);
}

TEST_F(CliSessions, AttachRefusals) {
  const std::string unknown = "0k3a9z-amber";
  struct Row {
    std::string args;
    std::string err;
  } rows[] = {
      {"attach " + unknown, "Error: No session found with id " + unknown + "\n"},
      {"attach", "Error: the session picker needs an interactive terminal; pass a session id\n"},
  };
  for (const auto& row : rows) {
    Ran ran = run(row.args);
    EXPECT_EQ(ran.status, 1) << row.args;
    EXPECT_EQ(ran.err, row.err);
  }
}

// A record naming a server that is not the session's daemon: no claim is sent.
TEST_F(CliSessions, AttachVerifiesTheDaemonBeforeClaiming) {
  core::HealthResponse reply;
  reply.session_id = *core::SessionId::parse("0k3a9z-amber");
  reply.project_path = "/somewhere/else";
  const std::string body = rl::to_json(reply);
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
    return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Type: application/json",
                                                                      "Content-Length: " + std::to_string(body.size())}) +
                                    body}}};
  });
  const core::SessionRecord record = write_record("0k3a9z-amber", server.port());

  Ran ran = run("attach 0k3a9z-amber");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: daemon health project path mismatch: registry expected " + tree_.project().string() +
                         ", daemon reported /somewhere/else\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/health");
  (void)daemon::registry::remove(sessions(), record.session_id);
}

TEST_F(CliSessions, DefaultInvocationSpawnsThenReuses) {
  const std::string env = "OSTRAWIND_LOG=info,ostrawind_cli::attachment_dispatch=debug";
  // Without a terminal the interface cannot start: the lease goes back and the daemon stays.
  Ran first = run("", env);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, "Error: stage-1 capability failure: stderr is not a TTY\n");
  const auto live = daemon::registry::list_and_cleanup(sessions());
  ASSERT_EQ(live.size(), 1u);
  const std::string id = live[0].session_id.as_str();
  EXPECT_EQ(session_dirs(), 1u);
  EXPECT_EQ(curl(id, "GET", "/tui-attachment"), "{}\n200");

  Ran second = run("", env);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(session_dirs(), 1u);
  EXPECT_EQ(daemon::registry::list_and_cleanup(sessions()).at(0).session_id.as_str(), id);

  // The phase events: the first run found no live session.
  const std::string logs = tui_logs();
  EXPECT_THAT(logs, HasSubstr(R"("phase":"existing_session_check","elapsed_ms":)"));
  EXPECT_THAT(logs, HasSubstr(R"("live_session_found":false})"));
  EXPECT_THAT(logs, HasSubstr(R"("phase":"spawn_request_build")"));
}

// This project's record names a daemon that cannot be reached: a warning, then a fresh daemon.
TEST_F(CliSessions, AnUnreachableRecordGetsAFreshDaemon) {
  const core::SessionRecord stale = write_record("0k3a9z-amber", static_cast<std::uint16_t>(httpc::testing::free_port()));
  Ran ran = run("", "OSTRAWIND_LOG=info,ostrawind_cli::attachment_dispatch=debug");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "Error: stage-1 capability failure: stderr is not a TTY\n");
  std::size_t fresh = 0;
  for (const auto& record : daemon::registry::list_and_cleanup(sessions()))
    if (record.session_id.as_str() != "0k3a9z-amber") ++fresh;
  EXPECT_EQ(fresh, 1u) << "a fresh daemon besides the stale record";
  const std::string logs = tui_logs();
  EXPECT_THAT(logs, HasSubstr("matching registry record became unreachable before attach claim; spawning a fresh daemon"));
  EXPECT_THAT(logs, HasSubstr("failed to verify daemon before attaching TUI: "));
  EXPECT_THAT(logs, HasSubstr(R"("live_session_found":true})"));
  (void)daemon::registry::remove(sessions(), stale.session_id);
}

// A stand-in daemon on 127.0.0.1: "500" answers every request with that status, "silent" accepts
// and never answers. Its port is written to `port_file`.
pid_t start_stand_in(const fs::path& port_file, const std::string& mode) {
  static constexpr const char* kScript = R"(
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(64)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); __import__("os").rename(sys.argv[1] + ".tmp", sys.argv[1])
held = []
while True:
    c, _ = s.accept()
    if sys.argv[2] == "silent":
        held.append(c); continue
    c.recv(65536)
    c.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\nboom")
    c.close()
)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", "-c", kScript, port_file.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1500 && slurp(port_file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

pid_t start_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::vector<std::string> row_of(const std::string& table, const std::string& id) {
  for (const std::string& line : lines_of(table))
    if (line.find(id) != std::string::npos) {
      std::istringstream words(line);
      std::vector<std::string> out;
      for (std::string w; words >> w;) out.push_back(w);
      return out;
    }
  return {};
}

TEST_F(CliSessions, TheLiveListingTellsTheAttachmentOfEachDaemon) {
  if (!have_curl()) GTEST_SKIP() << "curl missing";
  const Spawned a = parse_line(run("new --no-attach").out);
  const Spawned b = parse_line(run("new --no-attach").out);
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());

  Ran listed = run("sessions");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::StartsWith("SESSION_ID "));
  for (const auto& s : {a, b}) {
    const auto row = row_of(listed.out, s.id);
    ASSERT_EQ(row.size(), 6u) << listed.out;
    EXPECT_EQ(row[1], std::to_string(s.port));
    EXPECT_EQ(row[4], "Unattached");
    EXPECT_EQ(row[5], tree_.project().string());
  }

  const pid_t holder = start_sleep();
  ASSERT_THAT(curl(a.id, "POST", "/tui-attachment/claim", R"({"pid":)" + std::to_string(holder) + "}"),
              ::testing::EndsWith("\n200"));
  listed = run("sessions");
  EXPECT_EQ(row_of(listed.out, a.id).at(4), "Attached") << listed.out;
  EXPECT_EQ(row_of(listed.out, b.id).at(4), "Unattached") << listed.out;

  Ran json = run("sessions --unattached --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = boost::json::parse(json.out).as_array();
  ASSERT_EQ(doc.size(), 1u) << json.out;
  EXPECT_EQ(doc[0].at("session_id").as_string(), b.id);
  EXPECT_EQ(doc[0].at("port").as_int64(), b.port);
  EXPECT_EQ(doc[0].at("project_path").as_string(), tree_.project().string());
  EXPECT_EQ(doc[0].at("attachment_state").as_string(), "unattached");

  Ran both = run("sessions --all --unattached");
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("error: --all excludes --unattached"));
  stop_process(holder);
}

// Records that point at stand-ins: one that answers 500, one that never answers, one whose
// process is gone; then parents, children, a grandchild and an orphan.
TEST_F(CliSessions, ProbesThatFailAndTheTreeOfChildren) {
  const pid_t failing = start_stand_in(tree_.logs() / "failing.port", "500");
  const pid_t silent = start_stand_in(tree_.logs() / "silent.port", "silent");
  const auto port_of = [&](const char* name) {
    return static_cast<std::uint16_t>(std::stoi(slurp(tree_.logs() / name)));
  };
  const pid_t sleeper = start_sleep();
  const pid_t gone = start_sleep();
  stop_process(gone);
  const auto record = [&](std::string_view id, std::uint16_t port, pid_t pid, std::optional<std::string_view> parent) {
    core::SessionRecord r = write_record(id, port);
    r.pid = static_cast<std::uint32_t>(pid);
    r.process_start_token = proc::process_start_token(pid).value_or(0);
    if (parent) r.parent_session_id = core::SessionRef{core::SessionRef::Local{*core::SessionId::parse(*parent)}};
    daemon::registry::write_atomic(sessions(), r).value();
  };
  record("0k3a9a-failing", port_of("failing.port"), sleeper, std::nullopt);
  record("0k3a9b-silent", port_of("silent.port"), sleeper, std::nullopt);
  {
    core::SessionRecord r = write_record("0k3a9c-gone", port_of("failing.port"));
    r.pid = static_cast<std::uint32_t>(gone);
    r.process_start_token.reset();
    daemon::registry::write_atomic(sessions(), r).value();
  }

  {
    // A daemon its supervisor manages is not probed.
    core::SessionRecord r = write_record("0k3a9h-managed", port_of("silent.port"));
    r.pid = static_cast<std::uint32_t>(sleeper);
    r.process_start_token = proc::process_start_token(sleeper).value_or(0);
    r.fenrock_managed = true;
    daemon::registry::write_atomic(sessions(), r).value();
  }

  Ran listed = run("sessions");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(row_of(listed.out, "0k3a9h-managed").at(4), "Unknown") << listed.out;
  EXPECT_EQ(count_of(listed.err, "within deadline"), 1u) << "only the silent daemon waits out its deadline";
  EXPECT_EQ(run("sessions --unattached").out, "no live sessions\n");
  EXPECT_EQ(row_of(listed.out, "0k3a9a-failing").at(4), "Unknown") << listed.out;
  EXPECT_EQ(row_of(listed.out, "0k3a9b-silent").at(4), "Unknown") << listed.out;
  EXPECT_EQ(listed.out.find("0k3a9c-gone"), std::string::npos) << listed.out;
  EXPECT_FALSE(fs::exists(daemon::registry::path_for(sessions(), *core::SessionId::parse("0k3a9c-gone"))));
  EXPECT_THAT(listed.err, HasSubstr("failed to probe live session TUI attachment status"));
  EXPECT_THAT(listed.err, HasSubstr("failed to probe live session TUI attachment status within deadline"));
  (void)daemon::registry::remove(sessions(), *core::SessionId::parse("0k3a9b-silent"));
  (void)daemon::registry::remove(sessions(), *core::SessionId::parse("0k3a9h-managed"));

  const std::uint16_t port = port_of("failing.port");
  record("0k3a9d-root", port, sleeper, std::nullopt);
  record("0k3a9e-child", port, sleeper, "0k3a9d-root");
  record("0k3a9f-grandchild", port, sleeper, "0k3a9e-child");
  record("0k3a9g-orphan", port, sleeper, "0k3a9z-gone");
  listed = run("sessions");
  std::vector<std::string> ids;
  for (const std::string& line : lines_of(listed.out)) ids.push_back(line.substr(0, 49));
  const auto col = [](const std::string& text) { return text + std::string(49 - text.size(), ' '); };
  EXPECT_EQ(ids, (std::vector<std::string>{col("SESSION_ID"), col("0k3a9a-failing"), col("0k3a9d-root"),
                                           col("  0k3a9e-child"), col("    0k3a9f-grandchild"),
                                           col("[orphaned] 0k3a9g-orphan")}))
      << listed.out;

  for (const char* id : {"0k3a9a-failing", "0k3a9d-root", "0k3a9e-child", "0k3a9f-grandchild", "0k3a9g-orphan"})
    (void)daemon::registry::remove(sessions(), *core::SessionId::parse(id));
  stop_process(sleeper);
  stop_process(failing);
  stop_process(silent);
}

// `sessions --all` over a fixture directory: every kind of stored session, nothing changed.
TEST_F(CliSessions, EveryStoredSessionAndNothingTouched) {
  const auto id_of = [](std::string_view text) { return *core::SessionId::parse(text); };
  const auto with_log = [&](std::string_view id) {
    const fs::path dir = sessions() / std::string(id);
    fs::create_directories(dir);
    session_history::testing::spit(dir / "log.jsonl", "");
    return dir;
  };
  const auto metadata = [&](std::string_view dir_id, std::string_view id, std::string title, int hour) {
    daemon::session_metadata::SessionMetadata m;
    m.session_id = id_of(id);
    m.project_path = tree_.project();
    m.created_at = base::parse_rfc3339("2026-03-01T00:00:00Z").value();
    m.last_activity_at = base::parse_rfc3339("2026-03-01T0" + std::to_string(hour) + ":00:00Z").value();
    m.inferred_title = std::move(title);
    daemon::session_metadata::write_session_metadata(sessions(), id_of(dir_id), m).value();
  };
  const auto aged = [&](const fs::path& path, int seconds) {
    const auto at = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  with_log("0k3a9a-full");
  metadata("0k3a9a-full", "0k3a9a-full", "A title longer than its twenty-four columns", 5);
  with_log("0k3a9b-legacy");
  aged(sessions() / "0k3a9b-legacy" / "log.jsonl", 3600);
  with_log("0k3a9c-foreign");
  metadata("0k3a9c-foreign", "0k3a9z-other", "foreign", 4);
  fs::create_directories(sessions() / "0k3a9d-nolog");
  metadata("0k3a9d-nolog", "0k3a9d-nolog", "no log", 3);
  with_log("0k3a9e-live");
  metadata("0k3a9e-live", "0k3a9e-live", "live", 2);
  write_record("0k3a9e-live", 1);
  for (const auto& [id, age] : {std::pair{"0k3a9f-starting", 10}, std::pair{"0k3a9g-stale_start", 31}}) {
    with_log(id);
    metadata(id, id, id, 1);
    daemon::startup_status::write_starting(sessions(), id_of(id)).value();
    aged(daemon::startup_status::path_for(sessions(), id_of(id)), age);
  }
  const auto listing = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(sessions().parent_path()))
      paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto before = listing();

  Ran table = run("sessions --all");
  ASSERT_EQ(table.status, 0) << table.err;
  const auto row = [&](const std::string& id) { return row_of(table.out, id); };
  EXPECT_EQ(row("0k3a9a-full").at(1), "historical");
  EXPECT_THAT(table.out, HasSubstr("0k3a9a-full" + std::string(38, ' ') + " historical A title longer than its… "
                                   "2026-03-01T05:00:00Z     " + tree_.project().string() + "\n"));
  EXPECT_EQ(row("[legacy] 0k3a9b-legacy").at(2), "historical");
  EXPECT_EQ(row("[legacy] 0k3a9c-foreign").at(2), "historical");
  EXPECT_EQ(table.out.find("0k3a9d-nolog"), std::string::npos);
  EXPECT_EQ(row("0k3a9e-live").at(1), "live");
  EXPECT_EQ(row("0k3a9f-starting").at(1), "live");
  EXPECT_EQ(row("0k3a9g-stale_start").at(1), "historical");
  // Newest first: legacy entries go by their log's time, the foreign one's now, the other's an hour ago.
  EXPECT_EQ(lines_of(table.out).at(1).substr(0, 23), "[legacy] 0k3a9c-foreign");
  EXPECT_EQ(lines_of(table.out).at(2).substr(0, 22), "[legacy] 0k3a9b-legacy");
  EXPECT_THAT(table.err, HasSubstr("session.json session_id mismatch; treating as legacy"));
  EXPECT_EQ(listing(), before) << "--all changes nothing";

  const std::vector<std::string> keys = {"session_id", "project_path", "created_at", "last_activity_at",
                                         "last_user_message_preview", "initial_model_name", "todo_dir",
                                         "effective_title", "parent_session_id", "is_live", "has_metadata", "starred"};
  Ran json = run("sessions --all --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = boost::json::parse(json.out).as_array();
  ASSERT_EQ(doc.size(), 6u);
  for (const auto& entry : doc) {
    std::vector<std::string> seen;
    for (const auto& kv : entry.as_object()) seen.emplace_back(kv.key());
    EXPECT_EQ(seen, keys);
  }
  Ran yaml = run("sessions --all --format yaml");
  ASSERT_EQ(yaml.status, 0) << yaml.err;
  std::vector<std::string> first;
  for (const std::string& line : lines_of(yaml.out)) {
    const std::string key = line.substr(line.starts_with("- ") ? 2 : 2, line.find(':') - 2);
    if (first.size() < keys.size()) first.push_back(key);
  }
  EXPECT_EQ(first, keys) << yaml.out;
  EXPECT_EQ(count_of(yaml.out, "starred:"), 6u);
  EXPECT_EQ(listing(), before);
}

// `sessions repair`: refused while a daemon owns the session, then two swapped indexes
// renumbered with the log as it was kept beside it, then nothing more to do.
TEST_F(CliSessions, RepairRenumbersSwappedIndexesAndRefusesWhileADaemonOwnsTheSession) {
  if (!have_curl()) GTEST_SKIP() << "curl missing";
  const Spawned s = parse_line(run("new --no-attach --prompt hello").out);
  ASSERT_FALSE(s.id.empty());
  const fs::path log = sessions().parent_path() / (sessions().filename().string() + "-v1") / s.id / "log.jsonl";
  for (int i = 0; i < 1500 && slurp(log).find("turn_outcome_v1") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string sound = slurp(log);
  ASSERT_GE(lines_of(sound).size(), 3u);

  const Ran busy = run("sessions repair " + s.id);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.out, "");
  EXPECT_THAT(busy.err, ::testing::StartsWith("sessions repair refused for " + s.id + ": session storage lock held"));
  EXPECT_EQ(slurp(log), sound);

  const core::SessionRecord record = record_of(s.id);
  EXPECT_THAT(curl(s.id, "POST", "/terminate"), ::testing::EndsWith("\n200"));
  SpawnTree::reap(static_cast<pid_t>(record.pid));
  std::vector<std::string> lines = lines_of(slurp(log));
  ASSERT_TRUE(lines[1].starts_with("{\"index\":1,") && lines[2].starts_with("{\"index\":2,")) << lines[1];
  // Each line's index and, in its public item, the raw index that mirrors it.
  const auto renumber = [](std::string& line, char from, char to) {
    line[9] = to;
    const std::string raw = std::string("\"raw_index\":") + from + ",";
    if (auto at = line.find(raw); at != std::string::npos) line[at + raw.size() - 2] = to;
  };
  renumber(lines[1], '1', '2');
  renumber(lines[2], '2', '1');
  std::string swapped;
  for (const std::string& line : lines) swapped += line + "\n";
  session_history::testing::spit(log, swapped);

  const Ran repaired = run("sessions repair " + s.id);
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(repaired.out, m,
                               std::regex("Repaired session " + s.id + " history; original log backed up to (.+)\\.\n")))
      << repaired.out;
  const fs::path backup = m[1].str();
  EXPECT_EQ(backup.parent_path(), log.parent_path());
  EXPECT_TRUE(backup.filename().string().starts_with("log.jsonl.corrupt-")) << backup;
  EXPECT_EQ(slurp(backup), swapped);
  const std::vector<std::string> mended = lines_of(slurp(log));
  for (std::size_t i = 0; i < mended.size(); ++i)
    EXPECT_TRUE(mended[i].starts_with("{\"index\":" + std::to_string(i) + ",")) << i;

  const Ran again = run("sessions repair " + s.id);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Session " + s.id + " history is already valid; no changes made.\n");
}

}  // namespace
}  // namespace ow::e2e

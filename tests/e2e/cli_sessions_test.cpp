// Sessions from the command line, through the real binary: `new --no-attach` with its first
// prompt and overrides, `attach` against held and free leases, and `ostrawind` alone finding or
// spawning its project's daemon. Every daemon the tests start is stopped and reaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
}  // namespace ow::e2e

// The routes a front end calls to stop the daemon and read its monitor, against the real daemon
// over a real socket with curl; every JSON body is checked with python3-jsonschema against the
// schema the record layer writes for it.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/tool/jobs_tree.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using ::testing::HasSubstr;

bool have_peers() {
  return run_shell("curl --version >/dev/null 2>&1 && /usr/bin/python3 -c 'import jsonschema' 2>/dev/null && echo yes")
             .out == "yes\n";
}

struct Reply {
  int status = 0;
  std::string body;
};

class iface_routes : public ::testing::Test, public SpawnTree {
 protected:
  Reply curl(const Daemon& d, const std::string& method, const std::string& target, const std::string& body = {},
             bool json = true) const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + d.token + "' ";
    if (!body.empty()) {
      session_history::testing::spit(dir_ / "body.json", body);
      // Without a type curl would send its form type; "Content-Type:" sends none.
      command += json ? "-H 'Content-Type: application/json' " : "-H 'Content-Type:' ";
      command += "--data-binary @" + quoted(dir_ / "body.json") + " ";
    }
    command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(d.port) + target + "'";
    const std::string out = run_shell(command).out;
    const auto at = out.rfind('\n');
    if (at == std::string::npos) return {};
    return {std::stoi(out.substr(at + 1)), out.substr(0, at)};
  }

  // python3-jsonschema's complaints about `body` as a `T`; empty when it conforms.
  template <class T>
  std::string schema_problems(const std::string& body) const {
    const std::string name(rl::ops_of<T>().schema_name());
    session_history::testing::spit(dir_ / (name + ".schema.json"),
                                   rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write)));
    session_history::testing::spit(dir_ / (name + ".json"), body);
    session_history::testing::spit(dir_ / "check.py",
                                   "import json,sys,jsonschema\n"
                                   "s=json.load(open(sys.argv[1]))\n"
                                   "jsonschema.Draft202012Validator.check_schema(s)\n"
                                   "v=jsonschema.Draft202012Validator(s)\n"
                                   "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
    return run_shell("/usr/bin/python3 " + quoted(dir_ / "check.py") + " " + quoted(dir_ / (name + ".schema.json")) +
                     " " + quoted(dir_ / (name + ".json")) + " 2>&1")
        .out;
  }

  fs::path record_path(const Daemon& d) const { return daemon::registry::path_for(sessions(), d.id); }

  // Reaps the daemon once it has gone on its own; false if it is still running after a minute.
  static bool exits_by_itself(pid_t pid, int& status) {
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void stop(const Daemon& d) const {
    ::kill(d.pid, SIGTERM);
    const int status = reap(d.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(d.pid);
  }
};

TEST_F(iface_routes, TerminateStopsTheDaemonAndRemovesItsRecord) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  const Daemon d = spawn_daemon();
  ASSERT_TRUE(fs::exists(record_path(d)));
  const Reply reply = curl(d, "POST", "/terminate");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"status":"terminating"})");
  EXPECT_EQ(schema_problems<core::TerminateResponse>(reply.body), "");
  int status = 0;
  ASSERT_TRUE(exits_by_itself(d.pid, status)) << daemon_log(d.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(d.pid);
  EXPECT_FALSE(fs::exists(record_path(d)));
}

TEST_F(iface_routes, TerminateOnlyIfUnattachedRespectsALiveLease) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  const Daemon d = spawn_daemon();
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const Reply claim = curl(d, "POST", "/tui-attachment/claim", R"({"pid":)" + std::to_string(holder) + "}");
  ASSERT_EQ(claim.status, 200) << claim.body;

  struct Row {
    std::string query;
    int status;
    std::string code;
  } rows[] = {
      {"?only_if_unattached=true", 409, "tui_attached"},
      {"?only_if_unattached=maybe", 400, "invalid_query"},
      {"?only_if_unattached=1", 400, "invalid_query"},
  };
  for (const Row& row : rows) {
    const Reply reply = curl(d, "POST", "/terminate" + row.query);
    EXPECT_EQ(reply.status, row.status) << row.query << " " << reply.body;
    EXPECT_THAT(reply.body, HasSubstr(R"("code":")" + row.code + "\"")) << row.query;
    EXPECT_EQ(schema_problems<core::ErrorBody>(reply.body), "") << row.query;
    EXPECT_THAT(curl_health(d.port, d.token), ::testing::EndsWith("\n200")) << "still serving after " << row.query;
  }
  EXPECT_EQ(curl(d, "POST", "/terminate?only_if_unattached=true").body,
            R"({"code":"tui_attached","message":"the session has an active TUI attachment"})");
  EXPECT_THAT(curl(d, "GET", "/tui-attachment").body, HasSubstr(std::to_string(holder))) << "the lease is untouched";

  // Released, the same request stops the daemon.
  const std::string lease = rl::from_json<core::TuiAttachClaimResponse>(claim.body).lease_id.to_string();
  EXPECT_EQ(curl(d, "DELETE", "/tui-attachment/" + lease).status, 204);
  const Reply freed = curl(d, "POST", "/terminate?only_if_unattached=true");
  EXPECT_EQ(freed.status, 200);
  EXPECT_EQ(freed.body, R"({"status":"terminating"})");
  int status = 0;
  EXPECT_TRUE(exits_by_itself(d.pid, status)) << daemon_log(d.pid);
  EXPECT_FALSE(fs::exists(record_path(d)));
  ::kill(holder, SIGKILL);
  reap(holder);
}

TEST_F(iface_routes, PermissionMonitorReportsTheSessionAndTheConfiguration) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  {
    const Daemon d = spawn_daemon();
    const Reply reply = curl(d, "GET", "/permission-monitor");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(schema_problems<core::PermissionMonitorResponse>(reply.body), "") << reply.body;
    const auto body = rl::from_json<core::PermissionMonitorResponse>(reply.body);
    EXPECT_EQ(body.monitor, core::PermissionMonitor{});
    EXPECT_EQ(body.config_default, core::PermissionMonitor{});
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("configured_autonomous")));
    EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("cursor")));
    stop(d);
  }
  session_history::testing::spit(project() / ".ostrawind" / "config.yaml",
                                 std::string(kSpawnConfig) +
                                     "autonomous_permission_matcher: {classifier_rules: only read, "
                                     "max_consecutive_denials: 5}\n");
  const Daemon d = spawn_daemon();
  const Reply reply = curl(d, "GET", "/permission-monitor");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(schema_problems<core::PermissionMonitorResponse>(reply.body), "") << reply.body;
  const auto body = rl::from_json<core::PermissionMonitorResponse>(reply.body);
  ASSERT_TRUE(body.configured_autonomous.has_value()) << reply.body;
  const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&body.configured_autonomous->v);
  ASSERT_NE(autonomous, nullptr) << reply.body;
  EXPECT_EQ(autonomous->classifier_rules, "only read");
  EXPECT_EQ(body.monitor, core::PermissionMonitor{}) << "configuring it does not switch the session";
  stop(d);
}

// A daemon whose scripted model hangs on "wait" until the turn is cancelled, and answers
// anything else at once.
const std::string kWaitConfig = scripted_config(
    "        - {matcher: {substring: wait}, response: hang}\n"
    "        - {matcher: {substring: run sleep}, count: 1, response: {tool_use: {calls: [{id: t1, name: shell_exec, "
    "input: {command: sleep 30}}]}}}\n",
    {}, "{ignore: {text: done}}");

class turn_control : public iface_routes {
 protected:
  turn_control() {
    // The shell command runs unasked, which only the operator's own configuration may say.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    session_history::testing::spit(global() / "config.yaml", std::string(kWaitConfig) + "default_permission_matcher: bypass\n");
    d_ = spawn_daemon();
  }
  ~turn_control() override {
    if (events_pid_ > 0) ::kill(events_pid_, SIGKILL);
    stop(d_);
  }
  Reply prompt(const std::string& content) {
    return curl(d_, "POST", "/prompt", boost::json::serialize(boost::json::object{{"content", content}}));
  }
  // Prompts until the slot takes it (the previous turn may still be giving it back).
  // Sends `content` once no turn holds the slot: a prompt sent during a turn would be queued
  // behind it, not started.
  Reply prompt_when_free(const std::string& content) {
    for (int i = 0; i < 300 && curl(d_, "GET", "/state").body.find("\"turn_in_flight\":true") != std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Reply r;
    for (int i = 0; i < 300; ++i) {
      r = prompt(content);
      if (r.status != 409) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
  // Follows /events into a file from now on.
  void follow_events() {
    const std::string command = "curl -sN --http1.1 -H 'Authorization: Bearer " + d_.token +
                                "' 'http://127.0.0.1:" + std::to_string(d_.port) + "/events' > " +
                                quoted(dir_ / "events.txt") + " 2>/dev/null & echo $!";
    events_pid_ = std::stoi(run_shell(command).out);
  }
  // Whether the followed stream carried `text` within a minute.
  bool events_carry(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (session_history::testing::slurp(dir_ / "events.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The sync stream's records after `cursor`, as far as the authority still holds them.
  std::size_t count_in_sync_since(const std::string& cursor, const std::string& text) {
    const std::string stream =
        run_shell("curl -sN --http1.1 --max-time 3 -H 'Authorization: Bearer " + d_.token + "' 'http://127.0.0.1:" +
                  std::to_string(d_.port) + "/events?after=" + cursor + "'")
            .out;
    std::size_t n = 0;
    for (auto at = stream.find(text); at != std::string::npos; at = stream.find(text, at + 1)) ++n;
    return n;
  }

  Daemon d_;
  pid_t events_pid_ = -1;
};

TEST_F(turn_control, IdleCancelAndBackgroundAreRefused) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  const Reply bare = curl(d_, "POST", "/turn/cancel");
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(bare.body, R"({"code":"no_turn_in_flight","message":"no turn is in flight"})");
  // A body without a Content-Type is no body.
  EXPECT_EQ(curl(d_, "POST", "/turn/cancel", "{}", false).body, bare.body);

  const Reply empty = curl(d_, "POST", "/turn/cancel", "{}");
  EXPECT_EQ(empty.status, 409);
  EXPECT_THAT(empty.body, HasSubstr(R"({"code":"stale_target","message":"cancel target is stale )"
                                    R"((requested_generation=None, requested_prompt_id=None); committed cursor )"));
  EXPECT_EQ(schema_problems<core::ErrorBody>(empty.body), "");
  EXPECT_EQ(curl(d_, "POST", "/turn/cancel", "{\"generation\":").status, 400);
  EXPECT_EQ(curl(d_, "POST", "/turn/cancel", R"({"generation":"x"})").status, 422);

  const Reply background = curl(d_, "POST", "/turn/background-current-tool");
  EXPECT_EQ(background.status, 409);
  EXPECT_EQ(background.body, bare.body);
}

TEST_F(turn_control, CancelStopsTheWaitingTurnAndTheNextPromptRuns) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  follow_events();
  const Reply started = prompt("wait");
  ASSERT_EQ(started.status, 202) << started.body;
  const auto accepted = boost::json::parse(started.body).as_object();
  const std::string prompt_id(accepted.at("prompt_id").as_string());

  // Nothing backgroundable runs while the model is asked.
  const Reply background = curl(d_, "POST", "/turn/background-current-tool");
  EXPECT_EQ(background.status, 409);
  EXPECT_EQ(background.body, R"({"code":"no_backgroundable_tool","message":"no backgroundable tool is currently executing"})");

  const Reply cancel = curl(d_, "POST", "/turn/cancel");
  ASSERT_EQ(cancel.status, 202) << cancel.body;
  EXPECT_EQ(schema_problems<core::TurnCancelAccepted>(cancel.body), "") << cancel.body;
  const auto body = rl::from_json<core::TurnCancelAccepted>(cancel.body);
  EXPECT_EQ(body.status, "cancel_requested");
  ASSERT_TRUE(body.prompt_id);
  EXPECT_EQ(body.prompt_id->to_string(), prompt_id);
  EXPECT_TRUE(body.generation);
  EXPECT_TRUE(body.committed_cursor);
  EXPECT_TRUE(events_carry("turn_cancelled")) << session_history::testing::slurp(dir_ / "events.txt");

  const Reply next = prompt_when_free("and now something quick");
  EXPECT_EQ(next.status, 202) << next.body;
}

TEST_F(turn_control, AnEarlierGenerationIsStaleAndACorrelatedCancelIsAnsweredOnce) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  ASSERT_EQ(prompt("quick one").status, 202);
  const Reply later = prompt_when_free("wait");
  ASSERT_EQ(later.status, 202) << later.body;
  // The first turn's generation is 1; the running one is later.
  const Reply stale = curl(d_, "POST", "/turn/cancel", R"({"generation":1})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_THAT(stale.body, HasSubstr("requested_generation=Some(1), requested_prompt_id=None"));
  const boost::json::object before = boost::json::parse(curl(d_, "GET", "/sync").body).as_object();
  const std::string cursor(before.at("cursor").as_string());
  EXPECT_EQ(count_in_sync_since(cursor, "turn_cancel_requested"), 0u) << "the later turn was not signalled";
  EXPECT_EQ(curl(d_, "POST", "/turn/background-current-tool").status, 409) << "still running";

  const boost::json::object snapshot = boost::json::parse(curl(d_, "GET", "/sync").body).as_object();
  ASSERT_TRUE(snapshot.contains("operation_window"));
  const std::string correlated = boost::json::serialize(boost::json::object{
      {"operation_context", boost::json::object{{"daemon_epoch", snapshot.at("daemon_epoch")},
                                                {"window", snapshot.at("operation_window").at("token")},
                                                {"operation", core::ClientOperationId::new_v7().to_string()}}}});
  const Reply first = curl(d_, "POST", "/turn/cancel", correlated);
  ASSERT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(schema_problems<core::TurnCancelAccepted>(first.body), "") << first.body;
  const Reply again = curl(d_, "POST", "/turn/cancel", correlated);
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, first.body);
  const auto body = rl::from_json<core::TurnCancelAccepted>(first.body);
  EXPECT_EQ(body.status, "cancel_requested");
  ASSERT_TRUE(body.operation_result);
  EXPECT_EQ(body.operation_result->status, core::KnownClientOperationStatus::completed);
  EXPECT_EQ(count_in_sync_since(cursor, "\"turn_cancel_requested\""), 1u);
}

TEST_F(iface_routes, JobsWindowReadsItsQueryStrictly) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  const Daemon d = spawn_daemon();
  const std::string invalid = R"({"code":"invalid_query","message":"invalid jobs window query"})";
  struct Row {
    std::string query;
    int status;
  } rows[] = {
      {"", 200},
      {"?limit=0", 400},
      {"?limit=1000", 200},
      {"?limit=1001", 400},
      // A "+" in the raw query is a space; the number's own plus sign is sent escaped.
      {"?limit=%2B5", 200},
      {"?limit=+5", 400},
      {"?limit=%2B%2B5", 400},
      {"?offset=-1", 400},
      {"?folded=a&folded=b", 200},
      {"?filter=all&filter=all", 400},
      {"?filt%65r=active&filter=all", 400},   // repeats are judged on the decoded key
      {"?search=%zz", 400},
      {"?search=abc%", 400},
      {"?search=a+b&include_snapshots=false&filter=active", 200},
      {"?include_snapshots=TRUE", 400},
      {"?channel=stdout", 400},
      {"?anchor=job_nope", 422},
  };
  for (const Row& row : rows) {
    const Reply reply = curl(d, "GET", "/jobs/window" + row.query);
    EXPECT_EQ(reply.status, row.status) << row.query << " " << reply.body;
    if (row.status == 200) {
      EXPECT_EQ(schema_problems<core::JobsWindowResponseV1>(reply.body), "") << row.query << " " << reply.body;
    } else {
      EXPECT_EQ(schema_problems<core::ErrorBody>(reply.body), "") << row.query;
      if (row.status == 400) {
        EXPECT_EQ(reply.body, invalid) << row.query;
      }
    }
  }
  EXPECT_EQ(curl(d, "GET", "/jobs/window?anchor=job_nope").body,
            R"({"code":"anchor_not_found","message":"no visible job with the given anchor"})");
  stop(d);
}

TEST_F(turn_control, BackgroundMovesTheRunningShellCommandIntoAJob) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "curl and python3-jsonschema");
  ASSERT_EQ(prompt("run sleep").status, 202);
  // Asked until the command executes (the model call and the tool's start come first).
  Reply background;
  for (int i = 0; i < 600; ++i) {
    background = curl(d_, "POST", "/turn/background-current-tool");
    if (background.status == 202) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(background.status, 202) << background.body << "\n" << daemon_log(d_.pid);
  EXPECT_EQ(background.body, R"({"status":"background_requested"})");
  EXPECT_EQ(schema_problems<core::BackgroundToolAccepted>(background.body), "");

  // The command runs on as a job while the turn goes on to its end.
  std::string window;
  for (int i = 0; i < 600; ++i) {
    window = curl(d_, "GET", "/jobs/window").body;
    if (window.find("\"running\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(window, HasSubstr("\"running\"")) << window;
  EXPECT_THAT(window, HasSubstr("sleep 30")) << window;
  EXPECT_EQ(prompt_when_free("after the background").status, 202);
}

}  // namespace
}  // namespace ow::e2e

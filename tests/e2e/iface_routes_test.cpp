// The routes a front end calls to stop the daemon and read its monitor, against the real daemon
// over a real socket with curl; every JSON body is checked with python3-jsonschema against the
// schema the record layer writes for it.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "daemon/process_files/registry.hpp"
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
      if (json) command += "-H 'Content-Type: application/json' ";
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

}  // namespace
}  // namespace ow::e2e

// Shell services through the real daemon: scripted turns call shell_service against real bash,
// python3's HTTP server and curl; /events (a python3 SSE reader), GET /jobs, the session's
// notification side file and the service logs show what the supervisor did. The test build
// shortens the restart delays; the product keeps its own.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

std::string free_port() {
  return run_shell("/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
                   "print(s.getsockname()[1])'")
      .out.substr(0, 5);
}

std::string call(const std::string& word, const std::string& id, const std::string& input) {
  return "        - {matcher: {substring: \"" + word + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
         ", name: shell_service, input: " + input + "}]}}}\n";
}

class shell_service : public DaemonSession {
 protected:
  void start(const std::string& rules) {
    spit(project() / ".ostrawind" / "config.yaml",
         scripted_config(rules, "notifications: {auto_drain_notifications: false}\n", "{ignore: {text: \"noted\"}}"));
    spit(project() / ".ostrawind" / "permissions.yaml", permissions_);
    spawn();
  }
  std::string permissions_ = "version: 2\nallow: [{tool: shell_exec}]\n";
  std::string notifications() const { return slurp_or_empty(session_dir(daemon_.id) / "log.jsonl.notifications"); }
  std::string history() const { return slurp_or_empty(log_path()); }
  std::string service_log(const std::string& name) const {
    return slurp_or_empty(session_dir(daemon_.id) / "shell" / (name + ".stdout"));
  }
  std::string events() const { return slurp_or_empty(events_); }
  std::string get(const std::string& path) const {
    return run_shell("curl -s -H 'Authorization: Bearer " + daemon_.token + "' http://127.0.0.1:" +
                     std::to_string(daemon_.port) + path)
        .out;
  }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
  // The pid the start answer named.
  pid_t started_pid(const std::string& name) const {
    std::smatch m;
    const std::string h = history();
    if (!std::regex_search(h, m, std::regex("name: " + name + "\\\\njob_id: shell_service:" + name + "\\\\npid: (\\d+)")))
      return -1;
    return static_cast<pid_t>(std::stol(m[1].str()));
  }
};

TEST_F(shell_service, AServerStartsIsProbedMatchedListedStoppedAndItsNameStaysRetired) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  const std::string port = free_port();
  const std::string web = "{action: start, name: web, command: \"echo agent-notification ready; exec /usr/bin/python3 -m "
                          "http.server " + port + " --bind 127.0.0.1\", health_check: {command: \"curl -fs "
                          "http://127.0.0.1:" + port + "/ >/dev/null\", interval_seconds: 1}}";
  start(call("alpha", "c1", web) + call("bravo", "c2", "{action: status}") +
        call("charlie", "c3", "{action: start, name: api, command: \"echo run; exec sleep 60\", notification_match: \"\"}") +
        call("delta", "c4", "{action: restart, name: api}") + call("echo", "c5", "{action: stop, name: web}") +
        call("foxtrot", "c6", "{action: start, name: web, command: \"true\"}"));
  follow_events();
  ASSERT_EQ(post_prompt("alpha"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return history().find("service started") != std::string::npos; }))
      << history() << daemon_log(daemon_.pid);
  const pid_t web_pid = started_pid("web");
  ASSERT_GT(web_pid, 0) << history();
  EXPECT_TRUE(wait_for([&] {
    const std::string e = events();
    return e.find("service_state_changed") != std::string::npos && e.find("\"service_name\":\"web\"") != std::string::npos;
  })) << events();
  EXPECT_TRUE(wait_for([&] { return notifications().find("health check passed") != std::string::npos; }))
      << notifications() << daemon_log(daemon_.pid);
  EXPECT_TRUE(wait_for([&] { return notifications().find("agent-notification ready") != std::string::npos; }))
      << notifications();
  EXPECT_EQ(count(notifications(), "health check passed"), 1u) << notifications();

  const std::string jobs = get("/jobs");
  EXPECT_NE(jobs.find("shell_service:web"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("\"service_state\""), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("running"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("web.stdout"), std::string::npos) << jobs;

  ASSERT_EQ(post_prompt("bravo"), 202);
  EXPECT_TRUE(wait_for([&] { return history().find("state: Running") != std::string::npos; })) << history();

  ASSERT_EQ(post_prompt("charlie"), 202);
  ASSERT_TRUE(wait_for([&] { return service_log("api") == "run\n"; })) << service_log("api") << history();
  ASSERT_EQ(post_prompt("delta"), 202);
  EXPECT_TRUE(wait_for([&] { return history().find("service restarted: api") != std::string::npos; })) << history();
  EXPECT_TRUE(wait_for([&] { return service_log("api") == "run\nrun\n"; })) << service_log("api");

  ASSERT_EQ(post_prompt("echo"), 202);
  EXPECT_TRUE(wait_for([&] { return history().find("service stopped: web") != std::string::npos; })) << history();
  EXPECT_TRUE(wait_for([&] { return ::kill(web_pid, 0) != 0; }));
  ASSERT_EQ(post_prompt("foxtrot"), 202);
  EXPECT_TRUE(wait_for([&] { return history().find("service name 'web' is permanent for this session") != std::string::npos; }))
      << history();

  // The daemon's shutdown stops the service still running and logs its teardown.
  const pid_t api_pid = [&] {
    std::smatch m;
    const std::string h = history();
    std::regex re("name: api\\\\njob_id: shell_service:api\\\\npid: (\\d+)");
    return std::regex_search(h, m, re) ? static_cast<pid_t>(std::stol(m[1].str())) : -1;
  }();
  stop_follower();
  stop_daemon(SIGTERM);
  const std::string log = daemon_log(daemon_.pid);
  EXPECT_NE(log.find("shutdown: MCP teardown complete"), std::string::npos) << log;
  if (api_pid > 0) {
    EXPECT_NE(::kill(api_pid, 0), 0);
  }
}

TEST_F(shell_service, ADenyRuleOnTheHealthCheckRefusesTheStart) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  permissions_ = "version: 2\nallow: [{tool: shell_exec}]\ndeny: [{tool: shell_exec, args: {command: \"rm *\"}}]\n";
  start(call("alpha", "c1", "{action: start, name: web, command: \"sleep 30\", health_check: {command: \"rm -rf x\"}}") +
        call("bravo", "c2", "{action: start, name: api, command: \"sleep 30\", health_check: {command: \"true\"}}"));
  ASSERT_EQ(post_prompt("alpha"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return count(history(), "noted") >= 1; })) << history();
  EXPECT_EQ(history().find("service started"), std::string::npos) << history();
  EXPECT_NE(history().find("denied"), std::string::npos) << history();
  EXPECT_EQ(get("/jobs").find("shell_service:web"), std::string::npos);
  // The same start with a harmless probe goes through.
  ASSERT_EQ(post_prompt("bravo"), 202);
  EXPECT_TRUE(wait_for([&] { return history().find("service started\\nname: api") != std::string::npos; })) << history();
}

TEST_F(shell_service, ACrashingServiceRestartsThreeTimesThenFails) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  ::setenv("OW_E2E_SERVICE_BACKOFF_OVERRIDE_MS", "10", 1);
  start(call("alpha", "c1", "{action: start, name: flaky, command: \"echo attempt; sleep 0.2; exit 1\"}"));
  follow_events();
  ASSERT_EQ(post_prompt("alpha"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return notifications().find("failed after restart attempts") != std::string::npos; }))
      << notifications() << daemon_log(daemon_.pid);
  const std::string queued = notifications();
  for (const char* n : {"restarting (1/3)", "restarting (2/3)", "restarting (3/3)"})
    EXPECT_EQ(count(queued, n), 1u) << n << "\n" << queued;
  EXPECT_EQ(count(queued, "failed after restart attempts"), 1u) << queued;
  EXPECT_NE(queued.find("\"exit_code\":1"), std::string::npos) << queued;
  EXPECT_EQ(service_log("flaky"), "attempt\nattempt\nattempt\nattempt\n");
  EXPECT_TRUE(wait_for([&] { return count(events(), "\"service_name\":\"flaky\"") >= 8; })) << events();
  ::unsetenv("OW_E2E_SERVICE_BACKOFF_OVERRIDE_MS");
}

TEST_F(shell_service, TheProductIgnoresTheTestBuildsBackoffVariable) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  ::setenv("OW_E2E_SERVICE_BACKOFF_OVERRIDE_MS", "10", 1);
  exe_path_ = OW_PLAIN_BINARY;
  start(call("alpha", "c1", "{action: start, name: flaky, command: \"echo attempt; exit 1\"}"));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(post_prompt("alpha"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return notifications().find("failed after restart attempts") != std::string::npos; }))
      << notifications() << daemon_log(daemon_.pid);
  // The built-in delays are 1, 2 and 4 seconds before the last three runs: never milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(service_log("flaky"), "attempt\nattempt\nattempt\nattempt\n");
  ::unsetenv("OW_E2E_SERVICE_BACKOFF_OVERRIDE_MS");
}

}  // namespace
}  // namespace ow::e2e

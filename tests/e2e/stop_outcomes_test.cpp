// Every stop of the real daemon while a tool runs leaves the turn one recorded outcome: SIGTERM
// and SIGINT let the turn end itself (its tool's process group stopped, the cancelled result and
// the outcome in the log); after SIGKILL the next daemon records the outcome, and says of the
// tool that nobody knows what it did rather than that the user cancelled it, after ending the
// tool's process group, which the killed daemon left running.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

class stop_outcomes : public DaemonSession {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    pass_global_config_ = false;
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config("        - {matcher: {history_contains: \"run the tool\"}, count: 1, response: {tool_use: "
                         "{calls: [{id: call-wait, name: shell_exec, input: {command: \"sh wait.sh\"}}]}}}\n",
                         {}, "{ignore: {text: \"done\"}}"));
    spit(dir_.path() / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    // The tool writes its process group's id, then waits.
    spit(project() / "wait.sh", "ps -o pgid= -p $$ | tr -d ' ' > started\nsleep 300\n");
  }
  // The log's messages of one type, in order.
  std::vector<boost::json::object> messages_of(std::string_view type) const {
    std::vector<boost::json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(log_path()))) {
      boost::json::object message = boost::json::parse(line).as_object().at("message").as_object();
      if (message.at("type").as_string() == type) out.push_back(std::move(message));
    }
    return out;
  }
  std::string result_text() const {
    const auto results = messages_of("tool_result");
    if (results.empty()) return "<none>";
    return std::string(results.back().at("results").as_array().at(0).as_object().at("content").as_object().at("text").as_string());
  }
  // The prompt runs its tool until `started` appears in the project.
  void run_the_tool() {
    ASSERT_EQ(post_prompt("run the tool"), 202);
    ASSERT_TRUE(wait_for([&] { return slurp_or_empty(project() / "started").ends_with("\n"); })) << daemon_log(daemon_.pid);
  }
  // The tool's process group, as the tool wrote it.
  pid_t tool_group() const { return static_cast<pid_t>(std::stol(slurp(project() / "started"))); }
  // A member of the group that has not exited (this test, their subreaper, leaves zombies).
  bool tool_process_left() const {
    const pid_t group = tool_group();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long parent = 0, pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
  }
};

TEST_F(stop_outcomes, SigtermOrSigintDuringARunningToolRecordsTheTurnsOutcome) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove(project() / "started");
    spawn();
    run_the_tool();
    ::kill(daemon_.pid, signal);
    const int status = reap(daemon_.pid);
    started_ = false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto outcomes = messages_of("turn_outcome_v1");
    ASSERT_EQ(outcomes.size(), 1u) << slurp_or_empty(log_path());
    EXPECT_EQ(outcomes.front().at("outcome").as_string(), "errored");
    EXPECT_EQ(result_text(), "tool execution cancelled by user");
    EXPECT_FALSE(tool_process_left()) << "the tool's process group ends with the turn";
  }
}

TEST_F(stop_outcomes, AfterSigkillTheNextDaemonRecordsTheOutcomeAndAnUnknownToolResult) {
  spawn();
  run_the_tool();
  stop_daemon(SIGKILL);
  EXPECT_TRUE(messages_of("turn_outcome_v1").empty());
  resume_daemon();
  ASSERT_TRUE(wait_for([&] { return !messages_of("turn_outcome_v1").empty(); })) << daemon_log(daemon_.pid);
  const auto outcomes = messages_of("turn_outcome_v1");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.front().at("outcome").as_string(), "errored");
  EXPECT_EQ(outcomes.front().at("prompt_id"), messages_of("user").front().at("prompt_id"));
  EXPECT_TRUE(result_text().starts_with("tool outcome unknown: the session's daemon stopped")) << result_text();
  EXPECT_TRUE(wait_for([&] { return !tool_process_left(); })) << "the next daemon ends the tool's process group";
  // Resumed once more, nothing is added: the turn has its one outcome.
  stop_daemon(SIGTERM);
  resume_daemon();
  ASSERT_EQ(curl_health(daemon_.port, daemon_.token).substr(0, 1), "{");
  EXPECT_EQ(messages_of("turn_outcome_v1").size(), 1u);
  if (tool_process_left()) ::kill(-tool_group(), SIGKILL);
}

}  // namespace
}  // namespace ow::e2e

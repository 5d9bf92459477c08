// Background jobs through the real daemon: a scripted turn backgrounds a real bash command, its
// end is announced on /events (a python3 SSE reader) and queued in the session's side file,
// the next prompt's turn carries it (auto-drain is off here), also when the session's next
// daemon restored it from the side file; and the job limit refuses a third promotion.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

// Auto-drain off: a completion waits for the next prompt, which these tests follow.
std::string config(const std::string& rules) {
  return scripted_config(rules, "notifications: {auto_drain_notifications: false}\n", "{ignore: {text: \"noted\"}}");
}

class background_jobs : public DaemonSession {
 protected:
  void start(const std::string& rules) {
    spit(project() / ".ostrawind" / "config.yaml", config(rules));
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}, {tool: job_result}]\n");
    spawn();
  }
  // The event types the stream carried, in order.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    const std::string text = slurp_or_empty(events_);
    const std::regex type_re(R"re("type":"([a-z_0-9]+)")re");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const boost::json::object* event = &v.as_object();
      if (const auto* inner = event->if_contains("event"); inner && inner->is_object()) event = &inner->as_object();
      if (const auto* t = event->if_contains("type"); t && t->is_string()) out.emplace_back(t->as_string());
    }
    return out;
  }
  std::vector<std::string> event_lines_of(std::string_view type) const {
    std::vector<std::string> out;
    const std::string text = slurp_or_empty(events_);
    const std::string needle = "\"type\":\"" + std::string(type) + "\"";
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
      start = end + 1;
    }
    return out;
  }
  fs::path side_file() const { return session_dir(daemon_.id) / "log.jsonl.notifications"; }
  boost::json::array queued() const {
    const std::string text = slurp_or_empty(side_file());
    if (text.empty()) return {};
    return boost::json::parse(text).as_array();
  }

};

TEST_F(background_jobs, ACompletedJobIsAnnouncedQueuedAndCarriedByTheNextTurn) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  start("        - {matcher: {substring: \"start the job\"}, count: 1, response: {tool_use: {calls: [{id: call-bg, "
        "name: shell_exec, input: {command: \"sleep 1; echo done\", background: true}}]}}}\n");
  follow_events();
  ASSERT_EQ(post_prompt("start the job"), 202) << daemon_log(daemon_.pid);

  ASSERT_TRUE(wait_for([&] { return queued().size() == 1; })) << slurp_or_empty(side_file()) << daemon_log(daemon_.pid);
  const std::string file_text = slurp(side_file());
  const boost::json::object n = queued().at(0).as_object().at("notification").as_object();
  const std::string handle(n.at("source").as_string());
  EXPECT_TRUE(std::regex_match(handle, std::regex("shell_exec:sleep-1-[a-z0-9]{4}"))) << handle;
  EXPECT_EQ(n.at("summary").as_string(), "job " + handle + " completed (exit 0)");
  // The detail's members in their order, as the file holds them.
  const std::regex detail_re(R"re("detail":\{"output_tail":("(?:[^"\\]|\\.)*"),"output_size_bytes":(\d+)\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file_text, m, detail_re)) << file_text;
  // The retained output is short, so the tail is all of it.
  const std::string tail(boost::json::parse(m[1].str()).as_string());
  EXPECT_EQ(std::stoull(m[2].str()), tail.size());
  EXPECT_NE(tail.find("done"), std::string::npos) << tail;

  ASSERT_TRUE(wait_for([&] { return !event_lines_of("notification_queued").empty(); }));
  const std::vector<std::string> types = event_types();
  const auto completed = std::find(types.begin(), types.end(), "job_completed");
  const auto queued_event = std::find(types.begin(), types.end(), "notification_queued");
  ASSERT_NE(completed, types.end());
  EXPECT_LT(completed, queued_event) << "job_completed comes first";

  // The next prompt's turn carries it and the queue is drained once.
  ASSERT_EQ(post_prompt("what happened"), 202);
  ASSERT_TRUE(wait_for([&] { return !event_lines_of("notifications_drained").empty(); })) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return queued().empty(); })) << slurp_or_empty(side_file());
  const std::string log = slurp(session_dir(daemon_.id) / "log.jsonl");
  EXPECT_NE(log.find("job " + handle + " completed (exit 0)"), std::string::npos) << "the turn's history holds it";
  const auto drained = event_lines_of("notifications_drained");
  EXPECT_EQ(drained.size(), 1u);
  if (!drained.empty()) {
    EXPECT_NE(drained[0].find("\"count\":1"), std::string::npos) << drained[0];
  }
}

// A queued completion outlives its daemon: stopped in order or killed, the session's next
// daemon restores the side file and hands the notification to its first turn.
class background_jobs_resume : public background_jobs, public ::testing::WithParamInterface<int> {};

TEST_P(background_jobs_resume, TheResumedDaemonDeliversTheQueueItRestored) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  const std::string start_rule =
      "        - {matcher: {substring: \"start the job\"}, count: 1, response: {tool_use: {calls: [{id: call-bg, "
      "name: shell_exec, input: {command: \"sleep 1; echo done\", background: true}}]}}}\n";
  start(start_rule);
  follow_events();
  ASSERT_EQ(post_prompt("start the job"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return !event_lines_of("notification_queued").empty(); })) << daemon_log(daemon_.pid);
  ASSERT_EQ(queued().size(), 1u) << slurp_or_empty(side_file());
  const boost::json::array before = queued();
  const std::string handle(before.at(0).as_object().at("notification").as_object().at("source").as_string());
  const std::string summary = "job " + handle + " completed (exit 0)";
  const fs::path history = session_dir(daemon_.id) / "log.jsonl";
  ASSERT_EQ(slurp(history).find(summary), std::string::npos) << "not delivered before the stop";

  stop_follower();
  stop_daemon(GetParam());
  EXPECT_EQ(queued(), before) << "the stop neither drains nor rewrites the queue";

  // The new daemon reads the configuration anew; this rule answers only a request whose
  // history holds the notification.
  spit(project() / ".ostrawind" / "config.yaml",
       config(start_rule + "        - {matcher: {history_contains: \"" + summary +
              "\"}, count: 1, response: {text: \"the model saw it\"}}\n"));
  resume_daemon();
  follow_events("events-resumed.txt");
  ASSERT_EQ(post_prompt("what happened"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return !event_lines_of("notifications_drained").empty(); })) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return slurp(history).find("the model saw it") != std::string::npos; }))
      << slurp(history) << daemon_log(daemon_.pid);
  EXPECT_TRUE(queued().empty()) << slurp_or_empty(side_file());
  const auto drained = event_lines_of("notifications_drained");
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_NE(drained[0].find("\"count\":1"), std::string::npos) << drained[0];
}

INSTANTIATE_TEST_SUITE_P(stops, background_jobs_resume, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "sigterm" : "sigkill");
                         });

TEST_F(background_jobs, AThirdPromotionOverALimitOfTwoIsRefusedAndLeavesNoProcess) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  ::setenv("OSTRAWIND_TEST_MAX_JOBS", "+2", 1);
  start("        - {matcher: {substring: \"three jobs\"}, count: 1, response: {tool_use: {calls: ["
        "{id: c1, name: shell_exec, input: {command: \"sleep 20.1101\", background: true}}, "
        "{id: c2, name: shell_exec, input: {command: \"sleep 20.2202\", background: true}}, "
        "{id: c3, name: shell_exec, input: {command: \"sleep 20.3303\", background: true}}]}}}\n");
  ::unsetenv("OSTRAWIND_TEST_MAX_JOBS");
  ASSERT_EQ(post_prompt("three jobs"), 202);
  const std::string refusal = "subagent rejected: registry job limit reached";
  ASSERT_TRUE(wait_for([&] { return daemon_log(daemon_.pid).find(refusal) != std::string::npos; }))
      << daemon_log(daemon_.pid);
  const std::string log = daemon_log(daemon_.pid);
  const std::size_t at = log.find(refusal);
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  for (const char* field : {"\"occupied\":2", "\"pending\":0", "\"limit\":2", "\"event\":\"subagent.admission.rejected\""})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  // Which call lost is up to the order the calls ran in; exactly one did, and its command is
  // not running. ("^sleep": the shell running pgrep names the marker too.)
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int running = 0;
  for (const char* marker : {"20.1101", "20.2202", "20.3303"}) {
    if (run_shell(std::string("pgrep -f '^sleep ") + marker + "$' >/dev/null && echo yes").out == "yes\n") ++running;
  }
  EXPECT_EQ(running, 2);
  // The two admitted sleeps are ours: stop them by their ids.
  for (const char* marker : {"20.1101", "20.2202", "20.3303"}) {
    const std::string pids = run_shell(std::string("pgrep -f '^sleep ") + marker + "$'").out;
    for (std::size_t s = 0, e; s < pids.size(); s = e + 1) {
      e = pids.find('\n', s);
      if (e == std::string::npos) e = pids.size();
      if (e > s) ::kill(static_cast<pid_t>(std::stol(pids.substr(s, e - s))), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace ow::e2e

// Sub-agents as background jobs in the real daemon: a prompt whose answer is a `subagent` call
// with count 2 under `daemon.max_concurrent_subagents: 1` gets two handles, the second queued;
// each sub-agent reads a real file in its own conversation and log; a python3 SSE client sees
// them start and sees their tool events carry their handles; the parent's log holds both
// admissions, then both completions, and the next prompt's turn carries the notification.
// A daemon killed while a sub-agent's model stream hangs leaves a completion for the resume.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

constexpr std::string_view kMarker = "MARK-d2e9";

// The parent runs on `tiny`, the reviewers on `small`: a reviewer reads notes.txt, and once
// the note is in its history it exits with the marker.
std::string config(const std::string& reviewer_rules, const std::string& parent_rules) {
  return scripted_config(reviewer_rules + parent_rules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n"
                         "daemon:\n  max_concurrent_subagents: 1\n",
                         "{ignore: {text: \"noted\"}}");
}

std::string reading_reviewer() {
  return "        - {matcher: {history_contains: \"the note says\"}, response: {tool_use: {calls: [{id: x1, name: "
         "exit_tool, input: {success: true, summary: \"" +
         std::string(kMarker) +
         "\"}}]}}}\n"
         "        - {matcher: {model: small}, response: {tool_use: {calls: [{id: r1, name: file_read, input: {path: "
         "notes.txt}}]}}}\n";
}

std::string start_rule(std::string_view count) {
  return "        - {matcher: {substring: \"start reviewers\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
         "subagent, input: {subagent_type: reviewer, prompt: \"Read notes.txt.\", count: " +
         std::string(count) + "}}]}}}\n";
}

// The session log's messages of one type, in order.
std::vector<boost::json::object> messages_of(const std::string& log, std::string_view type) {
  std::vector<boost::json::object> out;
  for (const std::string& line : lines_of(log)) {
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(line, ec);
    if (ec || !record.is_object()) continue;
    const boost::json::object* m = &record.as_object();
    if (const auto* inner = m->if_contains("message"); inner && inner->is_object()) m = &inner->as_object();
    if (const auto* t = m->if_contains("type"); t && t->is_string() && t->as_string() == type) out.push_back(*m);
  }
  return out;
}

class subagent_daemon : public DaemonSession {
 protected:
  void SetUp() override {
    spit(project() / "notes.txt", "the note says " + std::string(kMarker) + "\n");
    spit(project() / ".ostrawind/subagents/reviewer.md",
         "---\nname: reviewer\ndescription: Reviews notes.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
         "Review what the task names.\n");
  }
  void start(const std::string& yaml) {
    spit(project() / ".ostrawind" / "config.yaml", yaml);
    spawn();
  }
  std::vector<std::string> event_lines_with(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& line : lines_of(slurp_or_empty(events_)))
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    return out;
  }
  std::string log() const { return slurp_or_empty(log_path()); }
};

TEST_F(subagent_daemon, ABatchOfTwoUnderALimitOfOneRunsOneAfterTheOther) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  start(config(reading_reviewer(),
               start_rule("2") + "        - {matcher: {history_contains: \"" + std::string(kMarker) +
                   "\"}, response: {text: \"the model saw it\"}}\n"));
  follow_events();
  ASSERT_EQ(post_prompt("start reviewers"), 202) << daemon_log(daemon_.pid);

  ASSERT_TRUE(wait_for([&] { return messages_of(log(), "subagent_complete").size() == 2; }))
      << log() << daemon_log(daemon_.pid);
  const std::string parent = log();

  // The call's answer: two handles, the second waiting for the slot, and the note.
  std::vector<std::string> handles;
  std::string answer;
  for (const auto& result : messages_of(parent, "tool_result"))
    for (const auto& r : result.at("results").as_array())
      if (r.at("tool_use_id").as_string() == "s1") answer = std::string(r.at("content").at("text").as_string());
  ASSERT_FALSE(answer.empty()) << parent;
  const boost::json::object reply = boost::json::parse(answer).as_object();
  EXPECT_EQ(reply.at("count").as_int64(), 2) << answer;
  for (const auto& h : reply.at("handles").as_array()) handles.emplace_back(h.as_string());
  ASSERT_EQ(handles.size(), 2u) << answer;
  ASSERT_TRUE(reply.contains("queued")) << answer;
  EXPECT_EQ(reply.at("queued").as_array().size(), 1u) << answer;
  EXPECT_EQ(reply.at("queued").as_array().at(0).as_string(), handles[1]) << answer;
  EXPECT_EQ(reply.at("note").as_string(), "subagent job queued; it starts when a concurrency slot frees") << answer;
  const std::string daemon_lines = daemon_log(daemon_.pid);
  const auto queued_at = daemon_lines.find("subagent batch queued behind the concurrency limit");
  ASSERT_NE(queued_at, std::string::npos) << daemon_lines;
  const std::string queued_line = daemon_lines.substr(queued_at, daemon_lines.find('\n', queued_at) - queued_at);
  for (const char* field : {"\"event\":\"subagent.admission.queued\"", "\"limit\":\"1\""})
    EXPECT_NE(queued_line.find(field), std::string::npos) << field << " in " << queued_line;

  // Two admissions, then two completions, each carrying the reviewer's YAML report.
  const auto spawns = messages_of(parent, "subagent_spawn_v2");
  const auto completions = messages_of(parent, "subagent_complete");
  ASSERT_EQ(spawns.size(), 2u);
  EXPECT_EQ(spawns[0].at("handle").as_string(), handles[0]);
  EXPECT_EQ(spawns[1].at("handle").as_string(), handles[1]);
  EXPECT_LT(parent.find(handles[1] + "\",\"subagent_type\""), parent.find("\"subagent_complete\""));
  for (const auto& c : completions) {
    EXPECT_EQ(c.at("outcome").at("kind").as_string(), "success") << boost::json::serialize(c);
    EXPECT_NE(std::string(c.at("result_summary").as_string()).find("summary: " + std::string(kMarker)), std::string::npos)
        << boost::json::serialize(c);
  }
  // The first completes before the second starts: one slot.
  EXPECT_EQ(completions[0].at("handle").as_string(), handles[0]);

  // Each has its own log with its own read of the real file.
  for (const std::string& handle : handles) {
    std::string stem = handle;
    for (char& c : stem)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    const std::string own = slurp_or_empty(session_dir(daemon_.id) / ("subagent-" + stem + ".jsonl"));
    EXPECT_NE(own.find("the note says"), std::string::npos) << handle << ": " << own;
    EXPECT_NE(own.find("\"exit_tool\""), std::string::npos) << handle << ": " << own;
  }

  // The event stream: both started, and their tool events carry their handles.
  ASSERT_TRUE(wait_for([&] { return event_lines_with("\"subagent_started\"").size() == 2; }))
      << slurp_or_empty(events_);
  for (const std::string& handle : handles) {
    bool tool_event = false;
    for (const std::string& line : event_lines_with("\"subagent_handle\":\"" + handle + "\""))
      tool_event = tool_event || line.find("\"type\":\"tool_call\"") != std::string::npos;
    EXPECT_TRUE(tool_event) << handle << "\n" << slurp_or_empty(events_);
  }

  // The next prompt's turn carries the completion notification.
  ASSERT_EQ(post_prompt("what happened"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return log().find("the model saw it") != std::string::npos; }))
      << log() << daemon_log(daemon_.pid);
}

// A sub-agent whose model stream hangs dies with the daemon; the resumed session records its
// end, so the parent never waits for it.
TEST_F(subagent_daemon, ASubagentKilledWithItsDaemonEndsCancelledAtTheResume) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  const std::string hanging = "        - {matcher: {model: small}, response: hang}\n";
  start(config(hanging, start_rule("1")));
  follow_events();
  ASSERT_EQ(post_prompt("start reviewers"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return !event_lines_with("\"subagent_started\"").empty(); }))
      << slurp_or_empty(events_) << daemon_log(daemon_.pid);
  ASSERT_EQ(messages_of(log(), "subagent_spawn_v2").size(), 1u) << log();
  ASSERT_TRUE(messages_of(log(), "subagent_complete").empty()) << log();
  stop_follower();
  stop_daemon(SIGKILL);

  resume_daemon();
  const std::string text = "subagent 'reviewer' cancelled during daemon restart";
  ASSERT_TRUE(wait_for([&] { return log().find(text) != std::string::npos; })) << log() << daemon_log(daemon_.pid);
  const auto completions = messages_of(log(), "subagent_complete");
  ASSERT_EQ(completions.size(), 1u) << log();
  EXPECT_EQ(completions[0].at("handle"), messages_of(log(), "subagent_spawn_v2").at(0).at("handle"));
  EXPECT_EQ(completions[0].at("outcome").at("kind").as_string(), "cancelled");
}

// An orderly stop ends every running sub-agent through the completion step: none is left for
// the next resume to call "cancelled during daemon restart".
TEST_F(subagent_daemon, AnOrderlyStopEndsEveryRunningSubagentCancelled) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  std::string yaml = config("        - {matcher: {model: small}, response: hang}\n", start_rule("3"));
  yaml.replace(yaml.find("max_concurrent_subagents: 1"), std::string_view("max_concurrent_subagents: 1").size(),
               "max_concurrent_subagents: 3");
  start(yaml);
  follow_events();
  ASSERT_EQ(post_prompt("start reviewers"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return event_lines_with("\"subagent_started\"").size() == 3; }))
      << slurp_or_empty(events_) << daemon_log(daemon_.pid);
  ASSERT_EQ(messages_of(log(), "subagent_spawn_v2").size(), 3u) << log();
  stop_follower();
  stop_daemon(SIGTERM);

  const std::string parent = log();
  const auto completions = messages_of(parent, "subagent_complete");
  ASSERT_EQ(completions.size(), 3u) << parent << daemon_log(daemon_.pid);
  for (const auto& c : completions)
    EXPECT_EQ(c.at("outcome").at("kind").as_string(), "cancelled") << boost::json::serialize(c);
  EXPECT_EQ(parent.find("cancelled during daemon restart"), std::string::npos) << parent;
}

}  // namespace
}  // namespace ow::e2e

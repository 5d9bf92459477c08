// Manual compaction against the real daemon, started as `ostrawind new --no-attach` starts it,
// with the scripted provider configured in the user layer: POST /compact summarises the
// session into one fencepost that the next request continues from; a busy session, a second
// compaction, a cancel and a crash leave the history as it was; failed summaries retry, then
// arm the suppression window that keeps the threshold path from compacting.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

constexpr std::string_view kCompactionPrompt = "You are a session compaction assistant.";

std::string config_with(std::string_view rules) {
  return "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n"
         "      rules:\n" +
         std::string(rules) +
         "        - {matcher: {exact: first}, response: {text: one}}\n"
         "        - {matcher: {exact: second}, response: {text: two}}\n"
         "      default: {ignore: {text: fallback}}\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";
}

std::string summary_rule(std::string_view response, std::string_view extra = {}) {
  return "        - {matcher: {system_prompt_contains: \"" + std::string(kCompactionPrompt) + "\"}" + std::string(extra) +
         ", response: " + std::string(response) + "}\n";
}

struct Reply {
  std::string status;
  std::string body;
};

class compaction_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    // The user layer only: the project's own configuration is gone.
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void configure(std::string_view rules) {
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", config_with(rules));
  }

  // `ostrawind new --no-attach` in the project, then its daemon as this fixture's.
  void start_new() {
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z-]+) port=([0-9]+)\n"))) << ran.out;
    adopt(*core::SessionId::parse(m[1].str()));
  }
  // `ostrawind continue <id> --no-attach` after a crash.
  void continue_session() {
    (void)daemon::registry::list_and_cleanup(sessions_dir());
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " continue " +
                                        std::string(daemon_.id.as_str()) + " --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    adopt(daemon_.id);
  }
  void adopt(const core::SessionId& id) {
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_dir(), id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_log() const { return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(daemon_.id) / "log.jsonl"; }

  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                bool content_type = true) {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + daemon_.token + "' ";
    if (!body.empty()) {
      spit(dir_.path() / "request-body", body);
      // curl sends a form Content-Type with a body unless told to send none.
      command += content_type ? "-H 'Content-Type: application/json' " : "-H 'Content-Type:' ";
      command += "--data-binary @" + quoted(dir_.path() / "request-body") + " ";
    }
    command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(daemon_.port) + path + "'";
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {out, ""};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }
  std::string compact(const std::string& body = R"({"guidance":"keep the tests"})") {
    const Reply reply = request("POST", "/compact", body);
    EXPECT_EQ(reply.status, "202") << reply.body;
    const json::value v = json::parse(reply.body);
    return std::string(v.as_object().at("compaction_id").as_string());
  }
  std::string error_code(const Reply& reply) {
    json::error_code ec;
    const json::value v = json::parse(reply.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("code")) return reply.body;
    return std::string(v.as_object().at("code").as_string());
  }
  std::string events() { return slurp_or_empty(events_); }
  // Grants the permission question the turn waits on.
  void answer_permission() {
    wait_for_events(R"("type":"interrogative")", 1);
    std::smatch m;
    const std::string seen = events();
    ASSERT_TRUE(std::regex_search(seen, m, std::regex(R"re("interrogative_id":"([0-9a-f-]+)")re")));
    const Reply answered =
        request("POST", "/interrogative/" + m[1].str() + "/respond", R"({"kind":"permission_answer","granted":true})");
    ASSERT_EQ(answered.status, "200") << answered.body;
  }
  std::size_t count(std::string_view needle) {
    const std::string text = events();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void wait_for_events(std::string_view needle, std::size_t n, int seconds = 60) {
    ASSERT_TRUE(wait_for([&] { return count(needle) >= n; }, seconds)) << "waited for " << n << " of " << needle << "\n"
                                                                        << events();
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    wait_for_events(R"("type":"turn_outcome_v1")", outcomes);
  }
  // The summaries of the log's fenceposts, read by python3.
  std::vector<std::string> fencepost_summaries() {
    const fs::path script = dir_.path() / "fenceposts.py";
    spit(script,
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    line = line.strip()\n"
         "    if not line: continue\n"
         "    record = json.loads(line)\n"
         "    message = record.get('message', record)\n"
         "    if message.get('type') == 'compaction_fencepost':\n"
         "        print(json.dumps(message['summary']))\n");
    const CommandResult ran = run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log()));
    std::vector<std::string> out;
    for (const std::string& line : lines_of(ran.out)) out.emplace_back(json::parse(line).as_string());
    return out;
  }
  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") logs += slurp(it->path());
    return logs;
  }
};

TEST_F(compaction_e2e, ASummaryBecomesTheFencepostTheNextRequestContinuesFrom) {
  configure(summary_rule("{text: SUMMARY-1}", ", count: 1") +
            summary_rule("{text: \"" + std::string(10000, 'x') + "\"}") +
            "        - {matcher: {history_contains: SUMMARY-1}, response: {text: CONTINUED-FROM-SUMMARY}}\n");
  start_new();
  follow_events();
  prompt("first", 1);
  prompt("second", 2);
  const std::uintmax_t log_before = fs::file_size(session_log());

  const std::string id = compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  const std::string seen = events();
  EXPECT_LT(seen.find(R"("type":"compaction_started")"), seen.find(R"("type":"compaction_complete")"));
  EXPECT_NE(seen.find(R"("method":"text")"), std::string::npos) << seen;
  EXPECT_EQ(fencepost_summaries(), std::vector<std::string>{"SUMMARY-1"});
  EXPECT_GT(fs::file_size(session_log()), log_before);
  EXPECT_FALSE(fs::exists(fs::path(session_log().string() + ".usage"))) << "the old context's usage goes";

  // The compaction has ended: its id no longer cancels anything; a malformed one is refused.
  const Reply finished = request("POST", "/compact/" + id + "/cancel");
  EXPECT_EQ(finished.status, "404");
  EXPECT_EQ(error_code(finished), "compaction_not_found");
  const Reply malformed = request("POST", "/compact/x/cancel");
  EXPECT_EQ(malformed.status, "400");
  EXPECT_EQ(error_code(malformed), "bad_compaction_id");
  EXPECT_NE(malformed.body.find("invalid compaction id format"), std::string::npos);

  // The next request sees the fencepost.
  prompt("third", 3);
  EXPECT_NE(events().find("CONTINUED-FROM-SUMMARY"), std::string::npos) << events();

  // No body and no Content-Type: a compaction without guidance; this summary is capped.
  const Reply bare = request("POST", "/compact", "ignored bytes", false);
  ASSERT_EQ(bare.status, "202") << bare.body;
  wait_for_events(R"("type":"compaction_complete")", 2);
  const std::vector<std::string> summaries = fencepost_summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[1].size(), 8192u);
  EXPECT_TRUE(summaries[1].ends_with("\n\u2026 [truncated to fit summary budget]"));
  EXPECT_NE(events().find(R"("summary_length":8192)"), std::string::npos);
}

TEST_F(compaction_e2e, ABusySessionRefusesAndACancelLeavesTheHistoryAsItWas) {
  configure(summary_rule("{flex_queue: {entries: [[8000, {text: SLOW-SUMMARY}]]}}") +
            "        - {matcher: {exact: sleepy}, count: 1, response: {tool_use: {calls: [{id: s1, name: shell_exec, "
            "input: {command: \"sleep 3\"}}]}}}\n"
            "        - {matcher: {exact: queued}, response: {text: QUEUED-ANSWER}}\n");
  start_new();
  follow_events();
  prompt("first", 1);

  ASSERT_EQ(post_prompt("sleepy"), 202);
  wait_for_events(R"("type":"tool_call")", 1);
  const Reply during_turn = request("POST", "/compact", "{}");
  EXPECT_EQ(during_turn.status, "409");
  EXPECT_EQ(error_code(during_turn), "turn_in_flight");
  answer_permission();
  wait_for_events(R"("type":"turn_outcome_v1")", 2);

  const std::string log_before = slurp(session_log());
  std::string id;
  for (int i = 0; i < 500 && id.empty(); ++i) {   // the slot is free a moment after the outcome
    const Reply reply = request("POST", "/compact", "{}");
    if (reply.status == "202") id = std::string(json::parse(reply.body).as_object().at("compaction_id").as_string());
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(id.empty());
  wait_for_events(R"("type":"compaction_started")", 1);
  const Reply second = request("POST", "/compact", "{}");
  EXPECT_EQ(second.status, "409");
  EXPECT_EQ(error_code(second), "turn_in_flight") << "the running compaction holds the slot";
  ASSERT_EQ(post_prompt("queued"), 202) << "queued while the compaction runs";

  const Reply cancelled = request("POST", "/compact/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, "200") << cancelled.body;
  wait_for_events(R"("type":"compaction_cancelled")", 1);
  EXPECT_NE(events().find(R"("reason":"user_cancelled")"), std::string::npos);
  EXPECT_TRUE(slurp(session_log()).starts_with(log_before)) << "nothing of the compaction was written";
  EXPECT_TRUE(fencepost_summaries().empty());

  // The queued prompt runs once the compaction has given the slot back.
  wait_for_events("QUEUED-ANSWER", 1);
}

TEST_F(compaction_e2e, ACrashDuringTheSummaryLeavesTheLogAndTheResumedDaemonCompacts) {
  configure(summary_rule("{flex_queue: {entries: [[4000, {text: SUMMARY-AFTER-RESUME}]]}}"));
  start_new();
  follow_events();
  prompt("first", 1);
  const std::string log_before = slurp(session_log());
  compact();
  wait_for_events(R"("type":"compaction_started")", 1);
  stop_follower();
  stop_daemon(SIGKILL);
  EXPECT_EQ(slurp(session_log()), log_before);

  continue_session();
  follow_events("events-resumed.txt");
  compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  EXPECT_EQ(fencepost_summaries(), std::vector<std::string>{"SUMMARY-AFTER-RESUME"});
}

TEST_F(compaction_e2e, FailedSummariesRetryThenSuppressTheThresholdButNotTheDeveloper) {
  configure(summary_rule("{provider_error: {error: {type: transport, message: reset, kind: stream_interrupted}, "
                         "phase: stream_start}}") +
            "        - {matcher: {exact: big}, count: 1, response: {tool_use_with_usage: {calls: [{id: e1, name: "
            "shell_exec, input: {command: \"echo hi\"}}], input_tokens: 95000, output_tokens: 10}}}\n"
            "        - {matcher: {history_contains: \"echo hi\"}, response: {text: done}}\n");
  start_new();
  follow_events();
  prompt("first", 1);

  compact();
  wait_for_events(R"("type":"compaction_failed")", 1);
  EXPECT_EQ(count(R"("type":"compaction_retry")"), 2u);
  EXPECT_EQ(count(R"("type":"compaction_failed")"), 1u);
  EXPECT_NE(events().find(R"("method":"text")"), std::string::npos) << events();

  // Past the threshold inside a turn: refused by the window, the turn goes on uncompacted.
  prompt("big", 2);
  EXPECT_EQ(count(R"("type":"compaction_started")"), 1u);
  EXPECT_TRUE(wait_for([&] { return daemon_logs().find("SuppressedUntil") != std::string::npos; }, 10))
      << "the refusal is logged";

  const Reply manual = request("POST", "/compact", "{}");
  EXPECT_EQ(manual.status, "202") << manual.body;
  wait_for_events(R"("type":"compaction_started")", 2);
}

}  // namespace
}  // namespace ow::e2e

// Manual compaction against the real daemon, started as `ostrawind new --no-attach` starts it,
// with the scripted provider configured in the user layer: POST /compact summarises the
// session into one fencepost that the next request continues from; a busy session, a second
// compaction, a cancel and a crash leave the history as it was; failed summaries retry, then
// arm the suppression window that keeps the threshold path from compacting.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "core/message/xml.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

constexpr std::string_view kCompactionPrompt = "You are a session compaction assistant.";

std::string config_with(std::string_view rules, std::string_view model = "context_window: 100000") {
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
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, " + std::string(model) + "}\n";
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
  void configure(std::string_view rules, std::string_view model = "context_window: 100000") {
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", config_with(rules, model));
  }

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

  // The route takes the compaction's id; a path that misses it is named in the API's error form.
  const Reply mistyped = request("POST", "/compact/cancel");
  EXPECT_EQ(mistyped.status, "404");
  EXPECT_EQ(mistyped.body, R"({"code":"not_found","message":"no route for POST /compact/cancel"})");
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

// A small window: 13,976 tokens of effective input, about 2,200 past the fixed part of a request.
constexpr std::string_view kSmallWindow = "context_window: 16000, max_output_tokens_per_turn: 1000";
// A window whose threshold a reported 17,000 tokens passes while a compacted request still fits
// beside the fixed part (the instructions and every built-in tool's definition, about 15,300
// tokens): each built-in tool added grows that part, and the window with it.
constexpr std::string_view kThresholdWindow = "context_window: 19000, max_output_tokens_per_turn: 1000";

// Past the threshold (90% of the window) by the provider's own count: after a tool batch the
// compaction runs before the next request and the turn goes on from its summary; an answer
// that ends the turn past it compacts at the end-of-response check.
TEST_F(compaction_e2e, AWindowFilledByReportedUsageCompactsAfterTheBatchAndAtTheEndOfAnAnswer) {
  configure(summary_rule("{text: SUMMARY-T}") +
                "        - {matcher: {exact: batch}, count: 1, response: {tool_use_with_usage: {calls: [{id: e1, name: "
                "shell_exec, input: {command: \"echo hi\"}}], input_tokens: 17000, output_tokens: 10}}}\n"
                "        - {matcher: {exact: long}, count: 1, response: {text_with_usage: {text: LONG-ANSWER, "
                "input_tokens: 17000, output_tokens: 10}}}\n",
            kThresholdWindow);
  start_new();
  follow_events();
  prompt("batch", 1);
  EXPECT_EQ(count(R"("type":"compaction_started")"), 1u) << events();
  EXPECT_EQ(count(R"("type":"compaction_complete")"), 1u) << events();
  EXPECT_NE(events().find(R"("provider_fired":true)"), std::string::npos) << events();
  const std::string seen = events();
  EXPECT_LT(seen.find(R"("type":"compaction_complete")"), seen.find("fallback")) << "the turn goes on after the summary";
  EXPECT_EQ(fencepost_summaries(), std::vector<std::string>{"SUMMARY-T"});

  prompt("long", 2);
  EXPECT_NE(events().find("LONG-ANSWER"), std::string::npos);
  wait_for_events(R"("type":"compaction_complete")", 2);
  EXPECT_EQ(fencepost_summaries(), (std::vector<std::string>{"SUMMARY-T", "SUMMARY-T"}));
}

constexpr std::string_view kTooLargeAtStart = "{provider_error: {error: {type: context_too_large}, phase: stream_start}}";

// The provider refuses the request as too large when its stream starts, or in its stream
// before any output: one compaction, the same request again, the turn completes.
TEST_F(compaction_e2e, AContextTooLargeAnswerAtStreamStartOrBeforeAnyOutputCompactsAndRetries) {
  configure(summary_rule("{text: SUMMARY-S}") + "        - {matcher: {exact: spill}, count: 1, response: " +
            std::string(kTooLargeAtStart) + "}\n" +
            "        - {matcher: {exact: spill-mid}, count: 1, response: {provider_error: {error: {type: "
            "context_too_large}, phase: mid_stream_pre_content}}}\n");
  start_new();
  follow_events();
  std::size_t outcomes = 0;
  for (const std::string text : {"spill", "spill-mid"}) {
    SCOPED_TRACE(text);
    prompt(text, ++outcomes);
    EXPECT_EQ(count(R"("type":"compaction_complete")"), outcomes) << events();
    EXPECT_EQ(count(R"("reason":"capacity_rejection")"), outcomes) << events();
    EXPECT_EQ(count(R"("type":"model_error")"), 0u) << events();
    EXPECT_EQ(count(R"("outcome":"completed")"), outcomes) << "the retried request is answered: " << events();
  }
  const std::string logs = daemon_logs();
  EXPECT_NE(logs.find("ContextTooLarge at stream_start \u2014 attempting compaction recovery"), std::string::npos) << logs;
  EXPECT_NE(logs.find("ContextTooLarge at stream_chunk with zero accepted output \u2014 attempting compaction recovery"),
            std::string::npos)
      << logs;
}

// A provider that refuses every request of the turn as too large: the turn gets its recovery
// budget of compactions (one, then one per re-arm) and then the local refusal that names them.
TEST_F(compaction_e2e, AContextTooLargeAnswerAfterEveryCompactionGivesUpNamingTheCompactionsRun) {
  // Summary requests carry no tools, the turn's requests do.
  configure(summary_rule("{text: SUMMARY-S}") + "        - {matcher: {tool_exposed: file_read}, response: " +
            std::string(kTooLargeAtStart) + "}\n");
  start_new();
  follow_events();
  prompt("spill", 1);
  EXPECT_EQ(count(R"("type":"compaction_complete")"), 3u) << events();
  EXPECT_EQ(count(R"("type":"model_error")"), 1u) << events();
  EXPECT_NE(events().find(R"("capacity_recovery_attempts_used":3,"capacity_recovery_budget":3)"), std::string::npos)
      << events();
  EXPECT_NE(events().find(R"("phase":"local_pre_send_guard")"), std::string::npos) << events();
}

// Guidance alone past the window: no level of the history fits, the compaction fails naming
// the largest message of the request.
TEST_F(compaction_e2e, ASummaryRequestThatCannotFitAtAnyLevelFailsNamingTheLargestMessage) {
  configure(summary_rule("{text: NEVER}"), kSmallWindow);
  start_new();
  follow_events();
  prompt("first", 1);
  std::string guidance;
  for (int i = 0; guidance.size() < 80000; ++i) guidance += "keep item " + std::to_string(i * 7919 % 100003) + "; ";
  compact(json::serialize(json::object{{"guidance", guidance}}));
  wait_for_events(R"("type":"compaction_failed")", 1);
  const std::string seen = events();
  EXPECT_NE(seen.find("compaction request remains too large at escalation cap: largest "), std::string::npos) << seen;
  EXPECT_TRUE(std::regex_search(seen, std::regex(R"(largest (user|assistant|tool_result|other) message at index [0-9]+ )"
                                                 R"(is ~[0-9]+ tokens; estimate [0-9]+ exceeds limit 13976)")))
      << seen;
  EXPECT_EQ(count(R"("type":"compaction_retry")"), 0u) << "an unfittable request is not retried";
  EXPECT_TRUE(fencepost_summaries().empty());
}

// One text answer as the chat completions dialect streams it.
std::string chat_text_sse(const std::string& text) {
  const json::object chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", "m-1"},
                           {"choices", json::array{json::object{{"index", 0},
                                                                {"delta", json::object{{"role", "assistant"}, {"content", text}}},
                                                                {"finish_reason", nullptr}}}}};
  return "data: " + json::serialize(chunk) +
         "\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

// The text of a chat message: its string content, or the text of its parts; an image part shows
// as "image:" and its URL.
std::string chat_text(const json::value& message) {
  const json::value& content = message.at("content");
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  if (content.is_array())
    for (const json::value& part : content.as_array()) {
      const json::object& p = part.as_object();
      if (const json::value* text = p.if_contains("text")) out += std::string(text->as_string());
      if (const json::value* image = p.if_contains("image_url"))
        out += "image:" + std::string(image->at("url").as_string());
    }
  return out;
}

struct ChatMessage {
  std::string role;
  std::string text;
};

std::vector<ChatMessage> chat_messages(const std::string& body) {
  std::vector<ChatMessage> out;
  const json::value parsed = json::parse(body);
  for (const json::value& m : parsed.at("messages").as_array())
    out.push_back({std::string(m.at("role").as_string()), m.as_object().contains("content") ? chat_text(m) : ""});
  return out;
}

// A vision model behind a real chat completions peer: after a turn that attached a PNG and
// listed a folder, the next request sends the continuation prompt (the summary and the turn
// verbatim, the image named) with the image itself right after it and none of the old history;
// the second compaction's summary request leads with the first summary and the turn it carried,
// the image described in words; when the newest answer alone is past the verbatim window, the
// model is shown the recent turns instead, with the older prompt above them.
TEST_F(compaction_e2e, AfterACompactionTheModelSeesTheSummaryTheLatestMessagesAndTheImage) {
  // A valid 1x1 PNG.
  static constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01,
      0x0D, 0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  spit(project() / "shot.png", png);
  spit(project() / "notes" / "a.txt", "a\n");
  const std::string long_answer(20000, 'L');
  // Summaries in turn ("<" so that the raw summary and the prompt's escaped one differ), the long
  // answer for "long", and a numbered answer for everything else.
  std::atomic<int> summaries{0}, answers{0};
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded& request) {
    const std::vector<ChatMessage> messages = chat_messages(request.body);
    std::string text;
    if (!messages.empty() && messages.front().text.find(kCompactionPrompt) != std::string::npos) {
      text = ++summaries == 1 ? "S1 <first>" : "SUMMARY-2";
    } else if (std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.text == "long"; })) {
      text = long_answer;
    } else {
      text = "ANSWER-" + std::to_string(++answers);
    }
    return providers::testing::sse_answer(chat_text_sse(text), providers::testing::Delivery::whole);
  });
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
       "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
       "    url: \"" + server.url("/v1") + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
       "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, supports_vision: true}\n");
  start_new();
  follow_events();
  prompt("look at @shot.png and the files in @notes", 1);
  ASSERT_NE(events().find("ANSWER-1"), std::string::npos) << events();

  // The prompt as the history stores it and the model was sent it, its references marked up.
  std::string stored;
  for (const ChatMessage& m : chat_messages(server.requests().front().body))
    if (m.role == "user" && m.text.starts_with("look at ")) stored = m.text;
  ASSERT_FALSE(stored.empty());

  compact();
  wait_for_events(R"("type":"compaction_complete")", 1);
  // What follows the fencepost in the log, and its projection's marker, read by python3.
  const fs::path script = dir_.path() / "after_fencepost.py";
  spit(script,
       "import json, sys\n"
       "messages = [json.loads(l).get('message') for l in open(sys.argv[1]) if l.strip()]\n"
       "at = max(i for i, m in enumerate(messages) if m['type'] == 'compaction_fencepost')\n"
       "after = messages[at + 1:]\n"
       "print(' '.join(m['type'] for m in after) or 'nothing')\n"
       "print(after[0].get('path'), after[0].get('data')) if after else print('none')\n"
       "print(messages[at]['compaction_projection']['literal_cutoff_marker'])\n");
  const auto after_fencepost = [&] {
    return lines_of(run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log())).out);
  };
  std::vector<std::string> seen = after_fencepost();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "image_reference state_update state_update")
      << "the image is attached again right after the fencepost, then the AGENTS.md state";
  EXPECT_EQ(seen[1], "shot.png " + base::base64_encode(png));
  EXPECT_TRUE(seen[2].starts_with("literal-cutoff:") && !seen[2].ends_with(":0")) << seen[2];

  prompt("third", 2);
  std::vector<httpc::testing::Recorded> requests = server.requests();
  std::vector<ChatMessage> sent = chat_messages(requests.back().body);
  ASSERT_GE(sent.size(), 4u);
  std::size_t at = 0;
  while (at < sent.size() && sent[at].role == "system") ++at;
  ASSERT_LT(at + 2, sent.size());
  const std::string& continuation = sent[at].text;
  EXPECT_EQ(sent[at].role, "user");
  EXPECT_TRUE(continuation.starts_with("<compaction-context>\n<summary>\nS1 &lt;first&gt;\n</summary>\n\n<literal-conversation>\n"))
      << continuation;
  EXPECT_NE(continuation.find(core::escape_text("\"content\":" + json::serialize(json::value(stored)))), std::string::npos)
      << "the prompt verbatim: " << continuation;
  EXPECT_NE(continuation.find(core::escape_text(R"("text":"ANSWER-1")")), std::string::npos) << continuation;
  EXPECT_NE(continuation.find("\n## Reattached Images\n- shot.png (image/png) [image reattached after compaction]\n"),
            std::string::npos)
      << continuation;
  EXPECT_EQ(continuation.find(base::base64_encode(png)), std::string::npos) << "no image bytes in the text";
  EXPECT_EQ(sent[at + 1].role, "user");
  EXPECT_EQ(sent[at + 1].text, "image:data:image/png;base64," + base::base64_encode(png));
  std::vector<std::string> after_continuation;
  for (std::size_t i = at + 1; i < sent.size(); ++i) after_continuation.push_back(sent[i].text);
  EXPECT_NE(std::find(after_continuation.begin(), after_continuation.end(), "third"), after_continuation.end());
  EXPECT_EQ(std::find(after_continuation.begin(), after_continuation.end(), stored), after_continuation.end())
      << "the old history is not sent";

  // An answer past one and a half budgets (18,000 bytes) leaves the verbatim window empty.
  prompt("long", 3);
  compact();
  wait_for_events(R"("type":"compaction_complete")", 2);
  EXPECT_EQ(fencepost_summaries(), (std::vector<std::string>{"S1 <first>", "SUMMARY-2"}));
  requests = server.requests();
  const auto second_summary = std::find_if(requests.rbegin(), requests.rend(), [](const httpc::testing::Recorded& r) {
    return r.body.find(kCompactionPrompt) != std::string::npos;
  });
  ASSERT_NE(second_summary, requests.rend());
  sent = chat_messages(second_summary->body);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent[0].text.find("Mechanical cutoff marker: literal-cutoff:"), std::string::npos) << sent[0].text;
  EXPECT_EQ(sent[1].role, "user");
  EXPECT_EQ(sent[1].text, "S1 <first>") << "the first summary leads, unescaped";
  // Then the turn it carried verbatim, from the attached image (in words) on.
  EXPECT_EQ(sent[2].text, "[image reattached earlier: shot.png (image/png), " + std::to_string(png.size()) + " bytes]");
  EXPECT_TRUE(std::any_of(sent.begin() + 3, sent.end(), [&](const ChatMessage& m) { return m.text == stored; }));

  seen = after_fencepost();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "state_update state_update") << "no image is carried: the verbatim window is empty";
  EXPECT_TRUE(seen[2].ends_with(":0")) << seen[2];
  prompt("fifth", 4);
  sent = chat_messages(server.requests().back().body);
  at = 0;
  while (at < sent.size() && sent[at].role == "system") ++at;
  ASSERT_LT(at, sent.size());
  EXPECT_NE(sent[at].text.find("<summary>\nSUMMARY-2\n</summary>\n\n<earlier-user-context>\nuser: " + core::escape_text(stored) +
                               "\nassistant: [compacted]\n</earlier-user-context>\n\n<recent-conversation>\nuser: third\n"
                               "assistant: ANSWER-2\nuser: long\nassistant: " + long_answer + "\n</recent-conversation>\n\n"),
            std::string::npos)
      << sent[at].text.substr(0, 600);
  EXPECT_EQ(sent[at].text.find("<literal-conversation>"), std::string::npos);
}

// The calls of one assistant message, as the chat completions dialect streams them.
std::string chat_tool_calls_sse(const std::vector<std::pair<std::string, std::string>>& calls) {
  json::array list;
  for (std::size_t i = 0; i < calls.size(); ++i)
    list.push_back(json::object{{"index", i}, {"id", calls[i].first}, {"type", "function"},
                                {"function", json::object{{"name", "file_read"}, {"arguments", calls[i].second}}}});
  const json::object chunk{{"id", "c"}, {"object", "chat.completion.chunk"}, {"created", 0}, {"model", "m-1"},
                           {"choices", json::array{json::object{{"index", 0},
                                                                {"delta", json::object{{"role", "assistant"}, {"tool_calls", list}}},
                                                                {"finish_reason", nullptr}}}}};
  return "data: " + json::serialize(chunk) +
         "\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

// Three files of 40 to 80 KB, the last two read in one batch, with the threshold compaction
// suppressed by a failed compaction just before (its rejections logged with the request's
// shape): the request after the batch would pass the window, so the pre-send guard compacts
// first, and the request that then goes out is smaller.
TEST_F(compaction_e2e, AHistoryPastTheWindowCompactsBeforeTheRequestIsSent) {
  for (const auto& [name, bytes] : {std::pair{"big1.txt", 40000}, std::pair{"big2.txt", 80000}, std::pair{"big3.txt", 80000}}) {
    std::string text;
    for (int i = 0; text.size() < static_cast<std::size_t>(bytes); ++i)
      text += std::string(name) + " row " + std::to_string(i) + " value " + std::to_string(i * 7919 % 100003) +
              " checked against " + std::to_string(i * 104729 % 1000003) + " in pass " + std::to_string(i % 17) + "\n";
    spit(project() / name, text);
  }
  std::atomic<bool> reject_summaries{true};
  std::atomic<bool> summarised{false};
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded& request) {
    const std::vector<ChatMessage> messages = chat_messages(request.body);
    const auto holds = [&](std::string_view role, std::string_view text) {
      return std::any_of(messages.begin(), messages.end(), [&](const ChatMessage& m) {
        return m.role == role && (role == "user" ? m.text == text : m.text.find(text) != std::string::npos);
      });
    };
    const bool summary = !messages.empty() && messages.front().text.find(kCompactionPrompt) != std::string::npos;
    if (summary && reject_summaries) {
      const std::string body = R"({"error":{"message":"bad request shape","type":"invalid_request_error","code":"bad_shape"}})";
      return httpc::testing::Script{{httpc::testing::Step{
          httpc::testing::head(400, "Bad Request", {"Content-Type: application/json",
                                                    "Content-Length: " + std::to_string(body.size())}) + body}}};
    }
    std::string sse;
    if (summary) {
      summarised = true;
      sse = chat_text_sse("SUMMARY-P");
    } else if (summarised || holds("tool", "big2.txt row")) {
      sse = chat_text_sse("READ-DONE");
    } else if (holds("tool", "big1.txt row")) {
      sse = chat_tool_calls_sse({{"call_2", R"({"path":"big2.txt"})"}, {"call_3", R"({"path":"big3.txt"})"}});
    } else if (holds("user", "read them")) {
      sse = chat_tool_calls_sse({{"call_1", R"({"path":"big1.txt"})"}});
    } else {
      sse = chat_text_sse("READ-DONE");
    }
    return providers::testing::sse_answer(sse, providers::testing::Delivery::whole);
  });
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
       "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
       "    url: \"" + server.url("/v1") + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
       "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 40000, max_output_tokens_per_turn: 1000}\n");
  start_new();
  follow_events();
  prompt("first", 1);
  compact("{}");
  wait_for_events(R"("type":"compaction_failed")", 1);
  EXPECT_NE(daemon_logs().find("compaction provider rejected request with HTTP 4xx shape"), std::string::npos);
  EXPECT_TRUE(std::regex_search(daemon_logs(), std::regex(R"(model=m escalation_level=[0-3] message_count=[0-9]+ messages=\[(user|assistant|tool_result|other):[0-9]+B)")))
      << daemon_logs();
  reject_summaries = false;
  const std::size_t before = server.requests().size();

  prompt("read them", 2);
  EXPECT_NE(events().find("READ-DONE"), std::string::npos) << events();
  EXPECT_EQ(count(R"("type":"compaction_complete")"), 1u) << events();
  EXPECT_NE(events().find(R"("reason":"capacity_rejection")"), std::string::npos) << events();
  EXPECT_EQ(count(R"("type":"model_error")"), 0u) << events();

  const std::vector<httpc::testing::Recorded> requests = server.requests();
  std::size_t summary_at = requests.size();
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].body.find(kCompactionPrompt) != std::string::npos) summary_at = i;
  ASSERT_LT(summary_at, requests.size());
  // Only the first file had gone out before the compaction: the request the batch would have
  // made was never sent, and the one after the compaction holds the continuation.
  ASSERT_EQ(summary_at - before, 2u);
  ASSERT_EQ(summary_at + 2, requests.size());
  EXPECT_LT(requests.back().body.size(), requests[summary_at - 1].body.size() + 80000);
  EXPECT_NE(requests.back().body.find("SUMMARY-P"), std::string::npos);
}

// A summary request past the window at level 0 (eight 6 KB files read in one batch, each
// pruned to its head and tail, and long guidance): the search before the request stubs the
// tool output, and the request the server records says so.
TEST_F(compaction_e2e, ASummaryRequestPastTheWindowGoesOutWithTheToolOutputStubbed) {
  std::vector<std::pair<std::string, std::string>> reads;
  for (int file = 1; file <= 8; ++file) {
    const std::string name = "part" + std::to_string(file) + ".txt";
    std::string text;
    for (int i = 0; text.size() < 6000; ++i)
      text += name + " row " + std::to_string(i) + " value " + std::to_string(i * 7919 % 100003) + "\n";
    spit(project() / name, text);
    reads.emplace_back("call_" + std::to_string(file), R"({"path":")" + name + R"("})");
  }
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded& request) {
    const std::vector<ChatMessage> messages = chat_messages(request.body);
    const auto holds = [&](std::string_view role, std::string_view needle) {
      return std::any_of(messages.begin(), messages.end(),
                         [&](const ChatMessage& m) { return m.role == role && m.text.find(needle) != std::string::npos; });
    };
    std::string sse;
    if (!messages.empty() && messages.front().text.find(kCompactionPrompt) != std::string::npos) {
      sse = chat_text_sse("SUMMARY-E");
    } else if (holds("tool", "part1.txt row")) {
      sse = chat_text_sse("READ-DONE");
    } else if (holds("user", "read them")) {
      sse = chat_tool_calls_sse(reads);
    } else {
      sse = chat_text_sse("READ-DONE");
    }
    return providers::testing::sse_answer(sse, providers::testing::Delivery::whole);
  });
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
       "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
       "    url: \"" + server.url("/v1") + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
       "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 56000, max_output_tokens_per_turn: 1000, compaction_threshold: 1.0}\n");
  start_new();
  follow_events();
  prompt("read them", 1);
  ASSERT_NE(events().find("READ-DONE"), std::string::npos) << events();

  std::string guidance;
  for (int i = 0; guidance.size() < 125000; ++i) guidance += "keep item " + std::to_string(i * 7919 % 100003) + "; ";
  compact(json::serialize(json::object{{"guidance", guidance}}));
  wait_for_events(R"("type":"compaction_complete")", 1);
  EXPECT_EQ(fencepost_summaries(), std::vector<std::string>{"SUMMARY-E"});
  const std::string logs = daemon_logs();
  EXPECT_NE(logs.find("compaction pre-flight escalated level to fit context window"), std::string::npos) << logs;
  EXPECT_TRUE(std::regex_search(logs, std::regex(R"("base_level":0,"effective_level":[12]\b)"))) << logs;

  const std::vector<httpc::testing::Recorded> requests = server.requests();
  const auto summary = std::find_if(requests.begin(), requests.end(), [](const httpc::testing::Recorded& r) {
    return r.body.find(kCompactionPrompt) != std::string::npos;
  });
  ASSERT_NE(summary, requests.end());
  EXPECT_NE(summary->body.find("[tool result omitted]"), std::string::npos);
  EXPECT_EQ(summary->body.find("part1.txt row 1 "), std::string::npos) << "no file is summarised verbatim";
}

}  // namespace
}  // namespace ow::e2e

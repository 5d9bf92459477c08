// Provider failure autopsies written by the real daemon `ostrawind new --no-attach` starts, with
// `daemon.logging.provider_autopsy` in the user layer's config.yaml: the model is httpc's
// FakeServer on 127.0.0.1 speaking the Responses dialect, failing in the ways a provider fails
// (an HTTP 500, a connection reset mid-stream, a stream that ends with a block open, a daemon
// stopped mid-stream), and the autonomous permission classifier's own server failing too. What
// is checked: the files of the session's `autopsies` directory, their modes and their content
// (read by python3), and that no planted secret reaches them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

using httpc::testing::Recorded;
using httpc::testing::Script;
using httpc::testing::Step;

constexpr std::string_view kPromptSecret = "PROMPT-SECRET-4417";
constexpr std::string_view kToolSecret = "TOOL-SECRET-8823";
constexpr std::string_view kSystemSecret = "SYSTEM-SECRET-1290";

std::string event(std::string_view type, const std::string& data) {
  return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
}

std::string created() {
  return event("response.created",
               R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"},"sequence_number":0})");
}

// A message item with one text part that has received `text`, nothing closed.
std::string open_text(std::string_view text) {
  return created() +
         event("response.output_item.added",
               R"({"type":"response.output_item.added","output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]},"sequence_number":1})") +
         event("response.content_part.added",
               R"({"type":"response.content_part.added","item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]},"sequence_number":2})") +
         event("response.output_text.delta",
               R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":")" +
                   std::string(text) + R"(","sequence_number":3})");
}

std::string completed() {
  return event("response.completed",
               R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":12,"output_tokens":3,"total_tokens":15}},"sequence_number":20})");
}

std::string glob_call() {
  const std::string item =
      R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_glob","name":"glob","arguments":"{\"pattern\":\"*.txt\"}"})";
  return created() +
         event("response.output_item.added",
               R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","status":"in_progress","call_id":"call_glob","name":"glob","arguments":""},"sequence_number":1})") +
         event("response.function_call_arguments.delta",
               R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"pattern\":\"*.txt\"}","sequence_number":2})") +
         event("response.function_call_arguments.done",
               R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":0,"arguments":"{\"pattern\":\"*.txt\"}","sequence_number":3})") +
         event("response.output_item.done",
               R"({"type":"response.output_item.done","output_index":0,"item":)" + item + R"(,"sequence_number":4})") +
         completed();
}

Script sse(const std::string& body) { return providers::testing::sse_answer(body, providers::testing::Delivery::whole); }
Script text_answer() { return sse(providers::testing::read_capture("responses_text.sse")); }

Script status_500() {
  const std::string body = R"({"error":{"message":"upstream exploded","type":"server_error","code":"server_error"}})";
  return Script{{Step{httpc::testing::head(500, "Internal Server Error",
                                           {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                      body}}};
}

// The stream's head and `body` as one chunk; then `end`.
Script partial(const std::string& body, bool reset, bool hold) {
  Script s;
  s.steps.push_back(Step{httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}) +
                         httpc::testing::chunk(body)});
  if (!reset && !hold) s.steps.push_back(Step{"0\r\n\r\n"});
  s.abort = reset;
  s.hold_open = hold;
  return s;
}

bool is_title_request(const Recorded& r) { return r.body.find("_infer_title") != std::string::npos; }

std::string provider_block(std::string_view name, const std::string& url) {
  return "  " + std::string(name) + ":\n    kind: {type: custom_open_ai_responses}\n    protocol: openai_responses\n    url: \"" +
         url + "\"\n    auth: {type: static_key, key: \"sk-test\"}\n";
}

class provider_autopsy_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    spit(project() / "AGENTS.md", "Project rule: " + std::string(kSystemSecret) + "\n");
    spit(project() / (std::string(kToolSecret) + ".txt"), "x\n");
  }
  fs::path config_file() const { return dir_.path() / "xdg/config/ostrawind/config.yaml"; }

  // The model `m` on `url`; with `judge_url`, a classifier model `judge` on a provider of its own.
  void configure(const std::string& url, bool autopsy, const std::string& judge_url = {}) {
    std::string text = "providers:\n" + provider_block("fake", url);
    if (!judge_url.empty()) text += provider_block("judge", judge_url);
    text += "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n";
    if (!judge_url.empty()) {
      text += "  judge: {provider: judge, provider_name: j-1, class: mini, context_window: 100000}\n"
              "autonomous_permission_matcher: {classifier_model: judge}\n";
    }
    text += "daemon:\n  log_level: debug\n  cache_warming: never\n  logging:\n    provider_autopsy: ";
    spit(config_file(), text + (autopsy ? "true" : "false") + "\n");
  }

  void start() {
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const core::SessionId id = *core::SessionId::parse(m[1].str());
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_dir(), id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    // A file per daemon: the follower's wait reads the file's first line.
    follow_events("events-" + std::to_string(++starts_) + ".txt");
  }
  int starts_ = 0;
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path autopsies() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(daemon_.id) / "autopsies";
  }
  std::vector<fs::path> artifacts() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(autopsies(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("provider_error-")) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t count_events(std::string_view type) const {
    return count_of(slurp_or_empty(events_), "\"type\":\"" + std::string(type) + "\"");
  }
  void prompt(const std::string& text) {
    const std::size_t done = count_events("turn_outcome_v1");
    ASSERT_EQ(post_prompt(text), 202);
    ASSERT_TRUE(wait_for([&] { return count_events("turn_outcome_v1") > done; }, 120))
        << slurp_or_empty(events_) << daemon_log(daemon_.pid);
  }
  // One value of the artifact, as python3 reads it: a path of keys and indices separated by "/",
  // printed as compact JSON.
  std::string value_at(const fs::path& artifact, const std::string& path) const {
    const fs::path script = dir_.path() / "value_at.py";
    spit(script,
         "import json, sys\n"
         "v = json.load(open(sys.argv[1]))\n"
         "for part in [p for p in sys.argv[2].split('/') if p]:\n"
         "    v = v[int(part)] if isinstance(v, list) else v.get(part, '<absent>')\n"
         "    if v == '<absent>': break\n"
         "print(json.dumps(v, separators=(',', ':')), end='')\n");
    return run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(artifact) + " '" + path + "'").out;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

// A tool call, then a 500 before the stream, then an answer: one artifact of the failed request,
// private, describing it by its shape and holding none of the texts it carried.
TEST_F(provider_autopsy_e2e, AFiveHundredBeforeTheStreamLeavesOneShapeOnlyArtifact) {
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    std::atomic<int> turn_requests{0};
    httpc::testing::FakeServer server([&](const Recorded& r) {
      if (is_title_request(r)) return text_answer();
      const int n = ++turn_requests;
      if (n == 1) return sse(glob_call());
      if (n == 2) return status_500();
      return text_answer();
    });
    configure(server.url("/v1"), enabled);
    start();
    prompt("Find the notes. " + std::string(kPromptSecret));
    ASSERT_GE(turn_requests.load(), 3);
    // The failed request did carry all three texts.
    std::string sent;
    for (const Recorded& r : server.requests())
      if (!is_title_request(r)) sent = r.body;
    for (std::string_view secret : {kPromptSecret, kToolSecret, kSystemSecret})
      EXPECT_NE(sent.find(secret), std::string::npos) << secret << " was not sent at all";

    const std::vector<fs::path> found = artifacts();
    if (!enabled) {
      EXPECT_TRUE(found.empty());
      EXPECT_FALSE(fs::exists(autopsies()));
      stop_follower();
      stop_daemon(SIGTERM);
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    const fs::path& file = found.front();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(autopsies()), 0700u);
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex("provider_error-" + std::string(daemon_.id.as_str()) + "-[0-9]{13}\\.json")))
        << file;
    EXPECT_EQ(value_at(file, "schema_version"), "3");
    EXPECT_EQ(value_at(file, "origin"), "\"agent_loop\"");
    EXPECT_EQ(value_at(file, "stage"), "\"stream_start\"");
    EXPECT_EQ(value_at(file, "session_id"), "\"" + std::string(daemon_.id.as_str()) + "\"");
    EXPECT_EQ(value_at(file, "model_name"), "\"m\"");
    EXPECT_EQ(value_at(file, "partial_response"), "null");
    EXPECT_EQ(value_at(file, "request_size/collection_status"), "\"collected\"");
    EXPECT_NE(value_at(file, "provider_input_shapes/0/serialized_bytes"), "<absent>");
    EXPECT_EQ(value_at(file, "recent_tool_outputs/0/tool_name"), "\"glob\"");
    EXPECT_NE(value_at(file, "request_metadata/message_shapes").find(R"("message_type":"user","block_count":null)"),
              std::string::npos);
    EXPECT_EQ(value_at(file, "request_metadata/system_prompt_hash").size(), 34u);
    const std::string text = slurp(file);
    for (std::string_view secret : {kPromptSecret, kToolSecret, kSystemSecret, std::string_view("Find the notes")})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find("upstream exploded"), std::string::npos);
    stop_follower();
    stop_daemon(SIGTERM);
  }
}

// Streams that end badly: each failed attempt leaves its artifact, with how far the stream got.
TEST_F(provider_autopsy_e2e, AStreamThatBreaksOffLeavesItsStageAndPartialResponse) {
  struct Row {
    const char* name;
    Script failing;
    const char* stage;
    const char* chunks;   // the completion event adds usage and an outcome to the two
  };
  const std::vector<Row> rows = {
      {"reset after two chunks", partial(open_text("Hel"), true, false), "stream_chunk", "2"},
      {"ended with the block open", partial(open_text("Hel") + completed(), false, false), "unterminated_blocks", "4"},
  };
  for (const Row& row : rows) {
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (enabled ? " on" : " off"));
      std::atomic<int> turn_requests{0};
      httpc::testing::FakeServer server([&](const Recorded& r) {
        if (is_title_request(r)) return text_answer();
        return ++turn_requests == 1 ? row.failing : text_answer();
      });
      configure(server.url("/v1"), enabled);
      start();
      prompt("Say hello.");
      if (!enabled) {
        EXPECT_FALSE(fs::exists(autopsies()));
        stop_follower();
        stop_daemon(SIGTERM);
        continue;
      }
      ASSERT_TRUE(wait_for([&] { return !artifacts().empty(); }));
      const fs::path file = artifacts().front();
      EXPECT_EQ(value_at(file, "stage"), std::string("\"") + row.stage + "\"") << slurp(file);
      EXPECT_EQ(value_at(file, "partial_response/chunk_count"), row.chunks) << slurp(file);
      EXPECT_EQ(value_at(file, "partial_response/open_block_indices"), "[0]");
      EXPECT_EQ(value_at(file, "partial_response/block_kinds"), "[\"0:text\"]");
      EXPECT_EQ(slurp(file).find("\"Hel"), std::string::npos);
      stop_follower();
      stop_daemon(SIGTERM);
    }
  }
}

TEST_F(provider_autopsy_e2e, ADaemonStoppedMidStreamLeavesAShutdownArtifact) {
  httpc::testing::FakeServer server([&](const Recorded& r) {
    if (is_title_request(r)) return text_answer();
    return partial(open_text("Hel"), false, true);
  });
  configure(server.url("/v1"), true);
  start();
  ASSERT_EQ(post_prompt("Say hello."), 202);
  ASSERT_TRUE(wait_for([&] { return count_events("content_block_delta") > 0; })) << slurp_or_empty(events_);
  stop_follower();
  stop_daemon(SIGTERM);
  const std::vector<fs::path> found = artifacts();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(value_at(found.front(), "stage"), "\"shutdown\"");
  EXPECT_EQ(value_at(found.front(), "partial_response/open_block_indices"), "[0]");
}

// The autonomous classifier's model answers 500: its request leaves an artifact of its own.
TEST_F(provider_autopsy_e2e, TheClassifiersFailedRequestLeavesAnArtifactOfItsOrigin) {
  std::atomic<int> turn_requests{0};
  httpc::testing::FakeServer model([&](const Recorded& r) {
    if (is_title_request(r)) return text_answer();
    if (++turn_requests == 1) {
      const std::string item =
          R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_touch","name":"shell_exec","arguments":"{\"command\":\"touch one.txt\"}"})";
      return sse(created() +
                 event("response.output_item.added",
                       R"({"type":"response.output_item.added","output_index":0,"item":{"id":"fc_1","type":"function_call","status":"in_progress","call_id":"call_touch","name":"shell_exec","arguments":""},"sequence_number":1})") +
                 event("response.function_call_arguments.delta",
                       R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":0,"delta":"{\"command\":\"touch one.txt\"}","sequence_number":2})") +
                 event("response.output_item.done",
                       R"({"type":"response.output_item.done","output_index":0,"item":)" + item + R"(,"sequence_number":3})") +
                 completed());
    }
    return text_answer();
  });
  httpc::testing::FakeServer judge([](const Recorded&) { return status_500(); });
  configure(model.url("/v1"), true, judge.url("/v1"));
  start();
  const CommandResult switched = run_shell(
      "curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
      daemon_.token + "' --data '{\"mode\":\"autonomous\"}' http://127.0.0.1:" + std::to_string(daemon_.port) +
      "/permission-monitor");
  ASSERT_EQ(switched.out, "200");
  ASSERT_EQ(post_prompt("Touch the file."), 202);
  ASSERT_TRUE(wait_for([&] {
    for (const fs::path& p : artifacts())
      if (value_at(p, "origin") == "\"permission_classifier\"") return true;
    return false;
  })) << slurp_or_empty(events_);
  for (const fs::path& p : artifacts()) {
    if (value_at(p, "origin") != "\"permission_classifier\"") continue;
    EXPECT_EQ(value_at(p, "provider"), "\"judge\"");
    EXPECT_EQ(mode_of(p), 0600u);
  }
}

}  // namespace
}  // namespace ow::e2e

namespace ow::e2e {
namespace {

// A manual compaction whose summary requests all answer 500: each failed request leaves an
// artifact of origin "compaction".
TEST_F(provider_autopsy_e2e, FailedSummaryRequestsLeaveCompactionArtifacts) {
  std::atomic<int> summary_requests{0};
  httpc::testing::FakeServer server([&](const Recorded& r) {
    if (r.body.find("You are a session compaction assistant.") != std::string::npos) {
      ++summary_requests;
      return status_500();
    }
    return text_answer();
  });
  configure(server.url("/v1"), true);
  start();
  prompt("Say hello.");
  const CommandResult compacted = run_shell(
      "curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
      daemon_.token + "' --data '{}' http://127.0.0.1:" + std::to_string(daemon_.port) + "/compact");
  ASSERT_EQ(compacted.out.substr(0, 1), "2") << compacted.out;
  ASSERT_TRUE(wait_for([&] { return count_events("compaction_failed") > 0; }, 120)) << slurp_or_empty(events_);
  std::size_t compaction_artifacts = 0;
  for (const fs::path& p : artifacts()) {
    if (value_at(p, "origin") != "\"compaction\"") continue;
    ++compaction_artifacts;
    EXPECT_EQ(value_at(p, "stage"), "\"stream_start\"");
    EXPECT_NE(value_at(p, "request_metadata/message_count"), "0");
  }
  EXPECT_EQ(compaction_artifacts, static_cast<std::size_t>(summary_requests.load()));
  EXPECT_GE(compaction_artifacts, 1u);
}

}  // namespace
}  // namespace ow::e2e

// A provider that rejects the session's key, against the real daemon `ostrawind new --no-attach`
// starts: fake Chat Completions and Messages servers on 127.0.0.1 (httpc's FakeServer) accept
// only the key the test names, the provider's key lives in the user layer's config.yaml and is
// changed there after the daemon started, with no reload. What is checked: the keys each server
// saw, the daemon log, /events and the session's log.jsonl (read by python3).
#include <gtest/gtest.h>

#include <mutex>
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

constexpr std::string_view kStarted = "auth-classified stream-start failure; rebuilding provider from its sources";
constexpr std::string_view kRebuilt = "provider rebuilt from its sources; retrying the stream attempt on the new instance";

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string chat_text_sse(std::string_view text) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"role\":\"assistant\",\"content\":" + json_text(text) + "},\"finish_reason\":null}]}\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

std::string chat_tool_call_sse(std::string_view name, std::string_view arguments) {
  return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"type\":\"function\","
         "\"function\":{\"name\":\"" + std::string(name) + "\",\"arguments\":" + json_text(arguments) + "}}]},"
         "\"finish_reason\":null}]}\n\n"
         "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
         "\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
         "data: [DONE]\n\n";
}

std::string messages_text_start(std::string_view text) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
         "\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
         "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":" + json_text(text) + "}}\n\n";
}

std::string messages_text_sse(std::string_view text) {
  return messages_text_start(text) +
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

constexpr std::string_view kAuthErrorEvent =
    "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"
    "\n\n";

Script unauthorized() {
  const std::string body = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
  return Script{{httpc::testing::Step{httpc::testing::head(401, "Unauthorized", {"Content-Type: application/json",
                                                                               "Content-Length: " + std::to_string(body.size())}) +
                                      body}}};
}

Script sse(const std::string& body) { return providers::testing::sse_answer(body, providers::testing::Delivery::whole); }

bool is_title_request(const Recorded& r) { return r.body.find("_infer_title") != std::string::npos; }

// The key a request carried, from either dialect's header.
std::string key_of(const Recorded& r) {
  if (std::string key = r.header("x-api-key"); !key.empty()) return key;
  const std::string bearer = r.header("authorization");
  return bearer.starts_with("Bearer ") ? bearer.substr(7) : bearer;
}

// The keys of a server's turn requests, in arrival order (title requests left out).
std::vector<std::string> keys_seen(const httpc::testing::FakeServer& server) {
  std::vector<std::string> out;
  for (const Recorded& r : server.requests())
    if (!is_title_request(r)) out.push_back(key_of(r));
  return out;
}

std::string provider_block(std::string_view name, std::string_view protocol, const std::string& url, std::string_view key) {
  const std::string kind = protocol == "anthropic_messages" ? "custom_anthropic_compatible"
                           : protocol == "openai_responses" ? "custom_open_ai_responses"
                                                            : "custom_open_ai_compatible";
  return "  " + std::string(name) + ":\n    kind: {type: " + kind + "}\n    protocol: " + std::string(protocol) +
         "\n    url: \"" + url + "\"\n    auth: {type: static_key, key: \"" + std::string(key) + "\"}\n";
}

constexpr std::string_view kDaemonBlock = "daemon:\n  log_level: debug\n  cache_warming: never\n";

class auth_recovery_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
  }
  fs::path config_file() const { return dir_.path() / "xdg/config/ostrawind/config.yaml"; }

  // One provider `fake` with model `m`, under `key`.
  void configure(std::string_view protocol, const std::string& url, std::string_view key) {
    spit(config_file(), "providers:\n" + provider_block("fake", protocol, url, key) +
                            "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n" +
                            std::string(kDaemonBlock));
  }

  // Each start follows /events into a file of its own.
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
    follow_events("events-" + std::to_string(++starts_) + ".txt");
  }
  // Stops the daemon and drops its logs, for the next row's daemon.
  void stop() {
    stop_follower();
    stop_daemon(SIGTERM);
    std::vector<fs::path> logs;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") logs.push_back(entry.path());
    for (const fs::path& p : logs) fs::remove(p);
  }
  int starts_ = 0;
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_log() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(daemon_.id) / "log.jsonl";
  }

  std::string events() const { return slurp_or_empty(events_); }
  std::size_t count_events(std::string_view type) const {
    return count_of(events(), "\"type\":\"" + std::string(type) + "\"");
  }
  void prompt(const std::string& text) {
    const std::size_t done = count_events("turn_outcome_v1");
    ASSERT_EQ(post_prompt(text), 202);
    ASSERT_TRUE(wait_for([&] { return count_events("turn_outcome_v1") > done; })) << events();
  }

  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") logs += slurp(it->path());
    return logs;
  }
  // Lines of the daemon log with `message` and every one of `fields`.
  std::size_t log_lines(std::string_view message, std::vector<std::string> fields = {}) const {
    std::size_t n = 0;
    for (const std::string& line : lines_of(daemon_logs())) {
      if (line.find("\"message\":" + json_text(message)) == std::string::npos) continue;
      bool all = true;
      for (const std::string& f : fields) all = all && line.find(f) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  // The text of the newest assistant message in log.jsonl, as python3 reads it.
  std::string last_assistant_text() const {
    const fs::path script = dir_.path() / "last_assistant.py";
    spit(script,
         "import json, sys\n"
         "text = ''\n"
         "for line in open(sys.argv[1]):\n"
         "    if not line.strip(): continue\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') == 'assistant':\n"
         "        text = ''.join(b.get('text', '') for b in m.get('blocks', m.get('content', [])) if isinstance(b, dict))\n"
         "print(text, end='')\n");
    return run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log())).out;
  }
};

// The key is rotated in config.yaml while the daemon runs: the 401 of the old key rebuilds the
// provider from the file, the same request goes again with the new key, and the next turn uses
// the new key at once. The Responses dialect reads the status before it hands the stream over
// (a stream-start failure); Chat Completions delivers it as the stream's first item.
TEST_F(auth_recovery_e2e, ARotatedKeyIsPickedUpFromDiskAfterA401AndKeptForLaterTurns) {
  struct Row {
    const char* protocol;
    const char* path;
    const char* phase;
  };
  for (const Row& row : {Row{"openai_responses", "/v1", "stream_start"}, Row{"openai_chat_completions", "/v1", "stream_chunk"}}) {
    SCOPED_TRACE(row.protocol);
    const bool responses = std::string_view(row.protocol) == "openai_responses";
    httpc::testing::FakeServer server([responses](const Recorded& r) {
      if (key_of(r) != "sk-new") return unauthorized();
      return sse(responses ? providers::testing::read_capture("responses_text.sse") : chat_text_sse("Hello, world"));
    });
    configure(row.protocol, server.url(row.path), "sk-old");
    start();
    configure(row.protocol, server.url(row.path), "sk-new");
    const std::string phase = std::string("\"phase\":\"") + row.phase + "\"";

    prompt("hello");
    EXPECT_EQ(keys_seen(server), (std::vector<std::string>{"sk-old", "sk-new"}));
    EXPECT_EQ(count_events("model_error"), 0u) << events();
    EXPECT_EQ(last_assistant_text(), "Hello, world");
    EXPECT_EQ(log_lines(kStarted, {"\"outcome\":\"rebuild_started\"", phase, "\"provider\":\"fake\""}), 1u)
        << daemon_logs();
    EXPECT_EQ(log_lines(kRebuilt, {"\"outcome\":\"rebuilt\"", phase, "\"source\":\"ConfigFiles\""}), 1u);
    EXPECT_EQ(daemon_logs().find("sk-new"), std::string::npos) << "the key itself is never logged";

    prompt("again");
    EXPECT_EQ(keys_seen(server), (std::vector<std::string>{"sk-old", "sk-new", "sk-new"}))
        << "the rebuilt provider serves the next turn";
    EXPECT_EQ(log_lines(kStarted), 1u);
    EXPECT_EQ(count_events("model_error"), 0u);
    stop();
  }
}

// Rebuilds that cannot mend the key (on the Responses dialect, a stream-start failure): each turn
// tries once, retries at most once, and ends as an authentication failure does without the
// rebuild.
TEST_F(auth_recovery_e2e, ARebuildThatDoesNotHelpEndsTheTurnWithTheAuthErrorAndTheNextTurnTriesAgain) {
  struct Row {
    const char* name;
    std::string rewritten;                  // config.yaml after start-up; "%URL%" is the server's
    std::vector<std::string> keys;          // what the server sees in one turn
    std::string closing;                    // the rebuild's last log line
    std::vector<std::string> fields;
  };
  const std::string models = "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n";
  const std::vector<Row> rows = {
      {"the new key is rejected too", "providers:\n" + provider_block("fake", "openai_responses", "%URL%", "sk-new") +
                                          models + std::string(kDaemonBlock),
       {"sk-old", "sk-new"}, std::string(kRebuilt), {"\"source\":\"ConfigFiles\""}},
      {"config.yaml cannot be read", "providers: [this is not\n", {"sk-old", "sk-old"}, std::string(kRebuilt),
       {"\"source\":\"InMemorySnapshot\""}},
      {"the provider is gone from config.yaml",
       "providers:\n" + provider_block("other", "openai_responses", "%URL%", "sk-new") +
           "models:\n  m: {provider: other, provider_name: m-1, class: full, context_window: 100000}\n" +
           std::string(kDaemonBlock),
       {"sk-old"}, "provider rebuild failed; surfacing the original auth error",
       {"provider 'fake' is no longer present in the config", "\"outcome\":\"failed\""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    httpc::testing::FakeServer server([](const Recorded&) { return unauthorized(); });
    configure("openai_responses", server.url("/v1"), "sk-old");
    start();
    spit(config_file(), std::regex_replace(row.rewritten, std::regex("%URL%"), server.url("/v1")));

    prompt("hello");
    EXPECT_EQ(keys_seen(server), row.keys);
    EXPECT_EQ(log_lines(kStarted, {"\"phase\":\"stream_start\""}), 1u) << daemon_logs();
    EXPECT_EQ(log_lines(row.closing, row.fields), 1u) << daemon_logs();
    EXPECT_EQ(count_events("model_error"), 1u) << events();
    EXPECT_NE(events().find("model group candidates exhausted: m: provider auth failed"), std::string::npos) << events();
    if (std::string_view(row.name) == "config.yaml cannot be read") {
      EXPECT_EQ(log_lines("provider rebuild: config re-read from disk failed; falling back to the in-memory config snapshot "
                          "(repairs stale instance state, not key rotation)",
                          {"\"provider\":\"fake\""}),
                1u);
    }

    prompt("again");
    EXPECT_EQ(log_lines(kStarted), 2u) << "a later turn tries the rebuild again";
    EXPECT_EQ(count_events("model_error"), 2u);
    EXPECT_EQ(keys_seen(server).size(), 2 * row.keys.size());

    stop();
  }
}

// The Messages dialect reports a rejected key inside a 200 stream: before any output the provider
// is rebuilt as at stream start; after a text delta the error ends the turn.
TEST_F(auth_recovery_e2e, AnAuthenticationErrorEventRebuildsOnlyBeforeAnyOutput) {
  struct Row {
    const char* name;
    bool after_text;
  };
  for (const Row row : {Row{"first event", false}, Row{"after a text delta", true}}) {
    SCOPED_TRACE(row.name);
    const bool after_text = row.after_text;
    httpc::testing::FakeServer server([after_text](const Recorded& r) {
      if (after_text) return sse(messages_text_start("partial ") + std::string(kAuthErrorEvent));
      if (key_of(r) != "sk-new") return sse(std::string(kAuthErrorEvent));
      return sse(messages_text_sse(is_title_request(r) ? "Title" : "MESSAGES-ANSWER"));
    });
    configure("anthropic_messages", server.url(""), "sk-old");
    start();
    configure("anthropic_messages", server.url(""), "sk-new");

    prompt("hello");
    if (after_text) {
      EXPECT_EQ(keys_seen(server), std::vector<std::string>{"sk-old"});
      EXPECT_EQ(log_lines(kStarted), 0u) << daemon_logs();
      EXPECT_EQ(count_events("model_error"), 1u) << events();
    } else {
      EXPECT_EQ(keys_seen(server), (std::vector<std::string>{"sk-old", "sk-new"}));
      EXPECT_EQ(log_lines(kStarted, {"\"phase\":\"stream_chunk\""}), 1u) << daemon_logs();
      EXPECT_EQ(log_lines(kRebuilt, {"\"phase\":\"stream_chunk\"", "\"outcome\":\"rebuilt\""}), 1u);
      EXPECT_EQ(count_events("model_error"), 0u) << events();
      EXPECT_EQ(last_assistant_text(), "MESSAGES-ANSWER");
    }
    stop();
  }
}

// A sub-agent's turn has no application state to swap a provider into: its 401 is logged as a
// skipped recovery and goes on as before.
TEST_F(auth_recovery_e2e, ASubagentSkipsTheRebuild) {
  httpc::testing::FakeServer main_server([](const Recorded& r) {
    if (is_title_request(r)) return sse(chat_text_sse("Title"));
    if (r.body.find("\"role\":\"tool\"") == std::string::npos)
      return sse(chat_tool_call_sse("subagent", R"({"subagent_type":"helper","prompt":"go"})"));
    return sse(chat_text_sse("MAIN-DONE"));
  });
  httpc::testing::FakeServer sub_server([](const Recorded&) { return unauthorized(); });
  spit(project() / ".ostrawind/subagents/helper.md",
       "---\nname: helper\ndescription: Helps.\nostrawind:\n  model: s\n---\nDo what the task says.\n");
  spit(config_file(), "providers:\n" + provider_block("main", "openai_chat_completions", main_server.url("/v1"), "sk-main") +
                          provider_block("sub", "openai_responses", sub_server.url("/v1"), "sk-old") +
                          "models:\n"
                          "  m: {provider: main, provider_name: m-1, class: full, context_window: 100000}\n"
                          "  s: {provider: sub, provider_name: s-1, class: full, context_window: 100000}\n"
                          "modelgroups:\n  \"ostrawind:default_model_full\": m\n"
                          "default_model: m\n" +
                          std::string(kDaemonBlock));
  start();
  spit(config_file(), std::regex_replace(slurp(config_file()), std::regex("sk-old"), "sk-new"));
  ASSERT_EQ(post_prompt("delegate"), 202);
  ASSERT_TRUE(wait_for([&] {
    return log_lines("auth recovery skipped: turn has no AppState handle",
                     {"\"outcome\":\"skipped\"", "\"reason\":\"no_app_state\"", "\"phase\":\"stream_start\"",
                      "\"provider\":\"sub\""}) == 1;
  })) << daemon_logs();
  EXPECT_EQ(log_lines(kStarted), 0u);
  EXPECT_EQ(keys_seen(sub_server), std::vector<std::string>{"sk-old"}) << "nothing was rebuilt";
  ASSERT_TRUE(wait_for([&] { return count_events("turn_outcome_v1") >= 1; })) << events();
}

}  // namespace
}  // namespace ow::e2e

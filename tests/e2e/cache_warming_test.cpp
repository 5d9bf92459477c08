// Prompt-cache warming against the real daemon, started as `ostrawind new --no-attach` starts
// it, with the scripted provider and its warm script configured in the user layer: warms follow
// a served prompt at the model's interval until the refresh limit or a cache miss pauses them,
// an ordinary prompt aborts a warm in flight, `when_waiting` warms only while a background job
// runs, a sub-agent warms under its own handle, and a compaction stops warming until the next
// prompt.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/timestamp.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kWarmUsage =
    R"({"responses":[{"Observation":{"input_tokens":50,"cached_tokens":40,"cache_write_tokens":0,"output_tokens":1}}]})";

struct Config {
  std::string rules;
  std::string tiny = "cache_warming_interval_secs: 1";
  std::string daemon;   // the daemon block's members, one per line, indented by four
  std::string extra_models;
};

std::string config_yaml(const Config& c) {
  std::string out =
      "providers:\n"
      "  scripted:\n"
      "    kind: {type: custom_open_ai_compatible}\n"
      "    protocol: test\n"
      "    url: \"http://127.0.0.1:9\"\n"
      "    auth: {type: no_auth}\n"
      "    test:\n"
      "      rules:\n"
      "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, response: {text: "
      "\"the summary\"}}\n" +
      c.rules +
      "      default: {ignore: {text: \"ok\"}}\n"
      "models:\n"
      "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000" +
      (c.tiny.empty() ? std::string() : ", " + c.tiny) + "}\n" + c.extra_models;
  if (!c.daemon.empty()) out += "daemon:\n" + c.daemon;
  return out;
}

class cache_warming_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow:\n  - tool: shell_exec\n");
  }
  void TearDown() override {
    DaemonSession::TearDown();
    ::unsetenv("OSTRAWIND_TEST_CACHE_WARM_SCRIPT");
  }

  void start(const Config& config, std::string_view warm_script = kWarmUsage) {
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", config_yaml(config));
    ::setenv("OSTRAWIND_TEST_CACHE_WARM_SCRIPT", std::string(warm_script).c_str(), 1);
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const auto id = *core::SessionId::parse(m[1].str());
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    follow_events();
  }

  // The envelopes of the stream whose event has `type`, in order.
  std::vector<json::object> events_of(std::string_view type) {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(events_))) {
      if (!line.starts_with("{")) continue;
      json::error_code ec;
      json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const json::object& envelope = v.as_object();
      const json::value* event = envelope.if_contains("event");
      if (event && event->is_object() && event->as_object().at("type").as_string() == type) out.push_back(envelope);
    }
    return out;
  }
  std::vector<json::object> results() { return events_of("cache_warm_result_v1"); }
  std::vector<json::object> pauses() { return events_of("cache_warming_paused_v1"); }
  static const json::object& event(const json::object& envelope) { return envelope.at("event").as_object(); }

  void wait_for_count(std::string_view type, std::size_t n, int seconds = 30) {
    ASSERT_TRUE(wait_for([&] { return events_of(type).size() >= n; }, seconds))
        << "waited for " << n << " of " << type << "\n"
        << slurp_or_empty(events_);
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    wait_for_count("turn_outcome_v1", outcomes);
  }
  // Every log the run wrote under the test's tree, joined.
  std::string logs() {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().extension() == ".log") out += slurp_or_empty(entry.path());
    return out;
  }
  std::string post(const std::string& path, const std::string& body) {
    spit(dir_.path() / "post-body", body);
    return run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + daemon_.token +
                     "' -H 'Content-Type: application/json' --data-binary @" + quoted(dir_.path() / "post-body") +
                     " http://127.0.0.1:" + std::to_string(daemon_.port) + path)
        .out;
  }
};

std::chrono::system_clock::time_point emitted_at(const json::object& envelope) {
  return base::parse_rfc3339(std::string(envelope.at("emitted_at").as_string())).value().to_system();
}

TEST_F(cache_warming_e2e, WarmsAtTheIntervalAfterAPromptUntilTheThirdRefreshPausesIt) {
  start(Config{.daemon = "  cache_warming: always\n"});
  prompt("first", 1);
  wait_for_count("cache_warming_paused_v1", 1);
  const std::vector<json::object> warmed = results();
  ASSERT_EQ(warmed.size(), 3u);
  for (std::size_t i = 0; i < warmed.size(); ++i) {
    const json::object& e = event(warmed[i]);
    EXPECT_EQ(e.at("outcome").as_string(), "completed");
    EXPECT_EQ(e.at("model").as_string(), "tiny");
    EXPECT_EQ(e.at("cached_tokens").as_int64(), 40);
    EXPECT_FALSE(e.contains("subagent_handle"));
    if (i > 0) {
      EXPECT_GE(emitted_at(warmed[i]) - emitted_at(warmed[i - 1]), 900ms) << i;
    }
  }
  const std::vector<json::object> paused_events = pauses();
  const json::object& paused = event(paused_events.at(0));
  EXPECT_EQ(paused.at("reason").as_string(), "refresh_limit_reached");
  EXPECT_EQ(paused.at("refreshes_completed").as_int64(), 3);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(results().size(), 3u);
}

TEST_F(cache_warming_e2e, AWarmReportingNoCachedTokensPausesWithACacheMiss) {
  start(Config{.daemon = "  cache_warming: always\n"},
        R"({"responses":[{"Observation":{"input_tokens":50,"cached_tokens":0,"output_tokens":1}}]})");
  prompt("first", 1);
  wait_for_count("cache_warming_paused_v1", 1);
  EXPECT_EQ(results().size(), 1u);
  EXPECT_EQ(event(pauses().at(0)).at("reason").as_string(), "cache_miss");
}

TEST_F(cache_warming_e2e, APromptPostedDuringASlowWarmAbortsIt) {
  start(Config{.daemon = "  cache_warming: always\n  log_level: debug\n"}, R"({"responses":["Hang"]})");
  prompt("first", 1);
  std::this_thread::sleep_for(2500ms);   // the warm is due after a second and never answers
  prompt("second", 2);
  ASSERT_TRUE(wait_for([&] { return logs().find("in-flight warm cancelled") != std::string::npos; }, 10)) << logs();
  EXPECT_TRUE(results().empty());
}

TEST_F(cache_warming_e2e, WhenWaitingWarmsOnlyWhileABackgroundJobRuns) {
  Config config;
  config.rules =
      "        - {matcher: {exact: \"start the job\"}, count: 1, response: {tool_use: {calls: [{id: j1, name: shell_exec, "
      "input: {command: \"sleep 4\", background: true}}]}}}\n";
  config.daemon = "  cache_warming_refresh_limit_enabled: false\n";   // the policy is the default
  start(config);
  prompt("first", 1);
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(results().empty());

  prompt("start the job", 2);
  wait_for_count("cache_warm_result_v1", 1, 10);
  // The job ends about four seconds after it started; warming ends with it.
  ASSERT_TRUE(wait_for([&] { return events_of("notification_queued").size() >= 1; }, 30)) << slurp_or_empty(events_);
  std::this_thread::sleep_for(1500ms);
  const std::size_t after_job = results().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(results().size(), after_job);
}

TEST_F(cache_warming_e2e, ASubagentOnAWarmCapableModelWarmsUnderItsHandle) {
  spit(project() / ".ostrawind/subagents/tester.md",
       "---\nname: tester\ndescription: Waits.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\nRun what the task "
       "names.\n");
  Config config;
  config.tiny.clear();   // only the sub-agent's model warms
  config.extra_models =
      "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000, "
      "cache_warming_interval_secs: 1}\n";
  config.rules =
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: g1, name: shell_exec, input: "
      "{command: \"sleep 3\"}}]}}}\n"
      "        - {matcher: {exact: launch}, count: 1, response: {tool_use: {calls: [{id: s1, name: subagent, input: "
      "{subagent_type: tester, prompt: \"Wait.\", name: t1}}]}}}\n";
  config.daemon = "  cache_warming: always\n";
  start(config);
  prompt("launch", 1);
  wait_for_count("cache_warming_paused_v1", 1);
  const std::vector<json::object> warmed = results();
  ASSERT_EQ(warmed.size(), 1u);   // a sub-agent pauses after its first refresh
  EXPECT_EQ(event(warmed[0]).at("subagent_handle").as_string(), "tester:t1");
  EXPECT_EQ(event(warmed[0]).at("model").as_string(), "small");
  EXPECT_EQ(event(pauses()[0]).at("subagent_handle").as_string(), "tester:t1");
  EXPECT_EQ(event(pauses()[0]).at("reason").as_string(), "refresh_limit_reached");
}

TEST_F(cache_warming_e2e, ACompactionStopsWarmingUntilTheNextPrompt) {
  start(Config{.daemon = "  cache_warming: always\n  cache_warming_refresh_limit_enabled: false\n"});
  prompt("first", 1);
  wait_for_count("cache_warm_result_v1", 1);
  ASSERT_EQ(post("/compact", "{}"), "202");
  wait_for_count("compaction_complete", 1);
  const std::size_t at_compaction = results().size();
  std::this_thread::sleep_for(3s);
  EXPECT_LE(results().size(), at_compaction + 1);   // at most one warm already under way
  const std::size_t settled = results().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(results().size(), settled);
  prompt("second", 2);
  wait_for_count("cache_warm_result_v1", settled + 1, 10);
}

std::string sse_events(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) out += "data: " + e + "\n\n";
  return out;
}

TEST_F(cache_warming_e2e, TheResponsesProviderReceivesTheLastAttemptsRequestAsItsWarm) {
  const std::string answer = sse_events(
      {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
       R"({"type":"response.output_text.delta","output_index":0,"delta":"hello back"})",
       R"({"type":"response.output_item.done","output_index":0})",
       R"({"type":"response.completed","response":{"usage":{"input_tokens":5000,"input_tokens_details":{"cached_tokens":4096},"output_tokens":3}}})"});
  httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
    return providers::testing::sse_answer(answer, providers::testing::Delivery::whole);
  });
  spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
       "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_responses\n"
       "    url: \"" + server.url("/v1") + "\"\n    auth: {type: no_auth}\n"
       "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000, "
       "cache_warming_interval_secs: 1}\n"
       "daemon:\n  cache_warming: always\n");
  const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
  ASSERT_EQ(ran.status, 0) << ran.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
  const auto id = *core::SessionId::parse(m[1].str());
  const core::SessionRecord record =
      daemon::registry::read_for_session(daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(), id).value();
  daemon_.id = id;
  daemon_.pid = static_cast<pid_t>(record.pid);
  daemon_.port = record.port;
  daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  started_ = true;
  follow_events();
  prompt("first", 1);
  wait_for_count("cache_warm_result_v1", 1);
  EXPECT_EQ(event(results()[0]).at("cached_tokens").as_int64(), 4096);

  // The warm is the last served request with the warm's one-line user turn after it.
  const std::vector<httpc::testing::Recorded> requests = server.requests();
  std::optional<json::object> served, warm;
  for (const httpc::testing::Recorded& r : requests) {
    json::object body = json::parse(r.body).as_object();
    if (r.body.find("Reply only OK.") != std::string::npos) {
      warm = std::move(body);
      break;
    }
    if (r.body.find("\"first\"") != std::string::npos) served = std::move(body);
  }
  ASSERT_TRUE(served && warm) << requests.size();
  json::array expected = served->at("input").as_array();
  const json::array& replayed = warm->at("input").as_array();
  ASSERT_EQ(replayed.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replayed[i], expected[i]) << i;
  const json::value* instructions = served->if_contains("instructions");
  ASSERT_NE(instructions, nullptr);
  EXPECT_EQ(warm->at("instructions"), *instructions);
  EXPECT_EQ(warm->at("model"), served->at("model"));
  EXPECT_EQ(warm->at("max_output_tokens").as_int64(), 16);
}

}  // namespace
}  // namespace ow::e2e

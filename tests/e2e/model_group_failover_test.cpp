// Model-group failover on the real daemon that `ostrawind new --no-attach` starts: models a and
// b on two Chat Completions servers on 127.0.0.1 (fake_chat_completions.py, each answering from
// its own script of statuses), `@mg:pair` as the default model in the user layer, curl for the
// routes, log.jsonl read from disk, the requests each server received and /events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Servers {
  std::string a_statuses = "[{}]";
  std::string b_statuses = "[{}]";
  std::string a_extra;         // more keys of model a
  std::string b_extra;         // more keys of model b
  std::string daemon = "  retry: {max_retries: 0}\n";
  // Non-empty: the session runs on model c of a third server answering by these rules, and the
  // group serves the sub-agent definition `helper`.
  std::string c_rules;
  std::string helper_tools;   // non-empty: the `tools` list of `helper`
};

class ModelGroupFailover : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3"); }

  void TearDown() override {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    for (pid_t server : servers_) {
      ::kill(server, SIGTERM);
      SpawnTree::reap(server);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path records(const std::string& server) const { return dir_ / ("requests-" + server); }
  fs::path port_file(const std::string& server) const { return dir_ / (server + ".port"); }

  void serve(const std::string& server, const std::string& statuses, const std::string& rules = {}) {
    fs::create_directories(records(server));
    const fs::path script_file = dir_ / (server + "-statuses.json");
    spit(script_file, statuses);
    const fs::path rules_file = dir_ / (server + "-rules.json");
    spit(rules_file, rules.empty() ? "[]" : rules);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("FAKE_STATUSES", script_file.c_str(), 1);
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file(server).c_str(), records(server).c_str(),
              rules_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    servers_.push_back(pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file(server)) && !slurp(port_file(server)).empty(); }));
  }

  void start(const Servers& setup) {
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    serve("a", setup.a_statuses);
    serve("b", setup.b_statuses);
    const bool parent = !setup.c_rules.empty();
    if (parent) {
      serve("c", "[{}]", setup.c_rules);
      spit(project() / ".ostrawind/subagents/helper.md",
           "---\nname: helper\ndescription: Helps.\nostrawind:\n  model: \"@mg:pair\"\n" +
               (setup.helper_tools.empty() ? "" : "  tools: " + setup.helper_tools + "\n") +
               "---\nDo what the task says.\n");
    }
    auto provider = [&](const std::string& name, const std::string& server) {
      return "  " + name + ":\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n" +
             "    url: \"http://127.0.0.1:" + slurp(port_file(server)) + "/v1\"\n" +
             "    auth: {type: static_key, key: \"sk-test\"}\n";
    };
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n" + provider("pa", "a") + provider("pb", "b") + (parent ? provider("pc", "c") : "") +
             "models:\n"
             "  a: {provider: pa, provider_name: a-1, class: full, context_window: 100000" + setup.a_extra + "}\n"
             "  b: {provider: pb, provider_name: b-1, class: full, context_window: 100000" + setup.b_extra + "}\n" +
             (parent ? "  c: {provider: pc, provider_name: c-1, class: full, context_window: 100000}\n" : "") +
             "modelgroups:\n  pair: [a, b]\n  \"ostrawind:default_model_full\": " + (parent ? "c" : "a") + "\n" +
             (parent ? "default_model: c\n" : "default_model: \"@mg:pair\"\n") +
             "daemon:\n  cache_warming: never\n" + setup.daemon);
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
    if (!parent) {
      // A fresh session starts on its facet's model group; the switch puts it on the pair.
      ASSERT_EQ(request("POST", "/model", R"({"model":"b"})").status, 200);
      ASSERT_EQ(request("POST", "/model", R"({"model":"@mg:pair"})").status, 200);
      ASSERT_EQ(state_model(), "a");
    }
    stream("/events", dir_ / "events.txt");
    std::this_thread::sleep_for(300ms);
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  void stream(const std::string& path, const fs::path& file, int seconds = 60) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + token_ +
              "' http://127.0.0.1:" + std::to_string(port_) + path + " > " + quoted(file) + " 2>/dev/null &");
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::vector<boost::json::object> messages() const {
    std::vector<boost::json::object> out;
    const fs::path p = session_dir() / "log.jsonl";
    if (!fs::exists(p)) return out;
    for (const std::string& line : lines_of(slurp(p))) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.push_back(message->as_object());
    }
    return out;
  }
  std::vector<boost::json::object> routing_records() const {
    std::vector<boost::json::object> out;
    for (const auto& m : messages())
      if (m.at("type") == "model_routing_v1") out.push_back(m);
    return out;
  }

  // The request bodies a server received, title requests left out.
  std::vector<boost::json::object> requests(const std::string& server) const {
    std::vector<boost::json::object> out;
    for (int n = 1; fs::exists(records(server) / (std::to_string(n) + ".json")); ++n) {
      const std::string text = slurp(records(server) / (std::to_string(n) + ".json"));
      if (text.find("_infer_title") != std::string::npos) continue;
      out.push_back(boost::json::parse(text).as_object());
    }
    return out;
  }
  std::string state_model() const {
    const boost::json::value v = boost::json::parse(request("GET", "/state").body);
    return std::string(v.at("active_model").as_string());
  }
  std::string events() const { return slurp_or_empty(dir_ / "events.txt"); }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  void prompt_and_wait(const std::string& text) {
    const std::size_t done = count(events(), "\"turn_outcome_v1\"");
    ASSERT_EQ(request("POST", "/prompt", R"({"content":")" + text + R"("})").status, 202);
    ASSERT_TRUE(eventually([&] { return count(events(), "\"turn_outcome_v1\"") > done; }, 60s)) << events();
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static std::vector<std::string> tool_names(const boost::json::object& body) {
    std::vector<std::string> out;
    if (const auto* tools = body.if_contains("tools"))
      for (const auto& tool : tools->as_array()) out.emplace_back(tool.at("function").at("name").as_string());
    return out;
  }

  std::vector<pid_t> servers_;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
};

TEST_F(ModelGroupFailover, AFailingCandidateHandsTheTurnToTheNextAndTheRouteStaysThere) {
  start({R"([{"status": 500}, {}])", "[{}]"});
  prompt_and_wait("hello");
  EXPECT_EQ(requests("a").size(), 1u);
  ASSERT_EQ(requests("b").size(), 1u);
  EXPECT_EQ(requests("b")[0].at("model"), "b-1");
  const auto records = routing_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("snapshot").at("route").at("current_position"), 1) << records.back();
  EXPECT_EQ(state_model(), "b");
  EXPECT_EQ(count(events(), "\"model_error\""), 0u) << events();

  prompt_and_wait("again");
  EXPECT_EQ(requests("a").size(), 1u);
  EXPECT_EQ(requests("b").size(), 2u);
}

TEST_F(ModelGroupFailover, EveryCandidateFailingEndsWithOneExhaustionError) {
  start({R"([{"status": 500}])", R"([{"status": 500}])"});
  const std::size_t routed = routing_records().size();
  prompt_and_wait("hello");
  const std::string seen = events();
  ASSERT_EQ(count(seen, "\"model_error\""), 1u) << seen;
  const std::size_t at = seen.find("model group candidates exhausted: a: ");
  ASSERT_NE(at, std::string::npos) << seen;
  EXPECT_NE(seen.find("; b: ", at), std::string::npos) << seen;
  EXPECT_NE(seen.find("model_group_exhausted"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\"turn_error\""), std::string::npos) << seen;
  // The durable route keeps its last committed record: the advance to b.
  const auto records = routing_records();
  ASSERT_EQ(records.size(), routed + 1);
  EXPECT_EQ(records.back().at("snapshot").at("route").at("current_position"), 1);
}

// A rate limit, with or without a Retry-After hint, asks the next candidate at once.
TEST_F(ModelGroupFailover, ARateLimitWithoutAHintMovesOnAtOnce) {
  start({R"([{"status": 429}, {}])", "[{}]"});
  prompt_and_wait("hello");
  EXPECT_EQ(requests("a").size(), 1u);
  EXPECT_EQ(requests("b").size(), 1u);
  EXPECT_EQ(events().find("\"retry_wait\""), std::string::npos) << events();
  EXPECT_EQ(state_model(), "b");
}

TEST_F(ModelGroupFailover, ARateLimitWithRetryAfterMovesOnAtOnce) {
  start({R"([{"status": 429, "retry_after": 30}, {}])", "[{}]"});
  prompt_and_wait("hello");
  EXPECT_EQ(requests("a").size(), 1u);
  EXPECT_EQ(requests("b").size(), 1u);
  EXPECT_EQ(events().find("\"retry_wait\""), std::string::npos) << events();
  EXPECT_EQ(state_model(), "b");
  // The cooling provider is skipped at the next turn too.
  prompt_and_wait("again");
  EXPECT_EQ(requests("a").size(), 1u);
  EXPECT_EQ(requests("b").size(), 2u);
}

TEST_F(ModelGroupFailover, ARateLimitSweepReturnsToTheFirstCandidateBeforeItsWait) {
  Servers setup{R"([{"status": 429}, {}])", R"([{"status": 429}])"};
  setup.daemon = "  retry: {max_retries: 3}\n";
  ::setenv("OSTRAWIND_TEST_RETRY_SLEEP_SCALE", "1", 1);
  start(setup);
  ::unsetenv("OSTRAWIND_TEST_RETRY_SLEEP_SCALE");
  prompt_and_wait("hello");
  EXPECT_EQ(requests("a").size(), 2u);
  EXPECT_EQ(requests("b").size(), 1u);
  const auto records = routing_records();
  ASSERT_GE(records.size(), 2u);
  const boost::json::object& swept = records.back();
  EXPECT_EQ(swept.at("snapshot").at("route").at("current_position"), 0) << swept;
  EXPECT_NE(boost::json::serialize(swept).find("rate limit sweep complete"), std::string::npos) << swept;
  EXPECT_NE(events().find("\"retry_wait\""), std::string::npos);
  EXPECT_EQ(state_model(), "a");
}

TEST_F(ModelGroupFailover, ThreeEmptyStreamsMoveTheRouteToTheNextCandidate) {
  start({R"([{"empty": true}, {"empty": true}, {"empty": true}, {}])", "[{}]"});
  prompt_and_wait("hello");
  EXPECT_EQ(requests("a").size(), 3u);
  EXPECT_GE(requests("b").size(), 1u);
  ASSERT_FALSE(routing_records().empty());
  EXPECT_EQ(routing_records().back().at("snapshot").at("route").at("current_position"), 1);
  EXPECT_EQ(state_model(), "b");
}

TEST_F(ModelGroupFailover, TheThresholdZeroNeverMovesOnEmptyStreams) {
  Servers setup{R"([{"empty": true}, {"empty": true}, {"empty": true}, {}])", "[{}]"};
  setup.daemon += "  empty_stream_failover_threshold: 0\n";
  start(setup);
  prompt_and_wait("hello");
  EXPECT_EQ(requests("b").size(), 0u);
  EXPECT_GE(requests("a").size(), 3u);
  EXPECT_EQ(state_model(), "a");
}

TEST_F(ModelGroupFailover, TheNextCandidatesEditFormatToolsAreOffered) {
  Servers setup{R"([{"status": 500}, {}])", "[{}]"};
  setup.a_extra = ", edit_format: search_replace";
  setup.b_extra = ", edit_format: patch";
  start(setup);
  prompt_and_wait("hello");
  ASSERT_EQ(requests("a").size(), 1u);
  ASSERT_EQ(requests("b").size(), 1u);
  const std::vector<std::string> before = tool_names(requests("a")[0]);
  const std::vector<std::string> after = tool_names(requests("b")[0]);
  EXPECT_NE(std::ranges::find(before, "file_edit_search_replace"), before.end());
  EXPECT_EQ(std::ranges::find(before, "patch_edit"), before.end());
  EXPECT_NE(std::ranges::find(after, "patch_edit"), after.end());
}

TEST_F(ModelGroupFailover, ASubagentOnAGroupFailsOverAndItsJobShowsTheNewModel) {
  Servers setup{R"([{"status": 500}])", "[{}]"};
  setup.c_rules =
      R"([{"last": "delegate", "calls": [{"name": "subagent", "arguments": {"subagent_type": "helper", "prompt": "go"}}]}])";
  start(setup);
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"delegate"})").status, 202);
  ASSERT_TRUE(eventually([&] { return events().find("\"subagent_model_failover\"") != std::string::npos; }, 60s))
      << events();
  ASSERT_TRUE(eventually([&] { return !requests("b").empty(); }, 60s));
  const std::string seen = events();
  EXPECT_EQ(count(seen, "\"subagent_model_failover\""), 1u) << seen;
  const std::size_t at = seen.find("\"subagent_model_failover\"");
  const std::string line = seen.substr(seen.rfind('\n', at) + 1, seen.find('\n', at) - seen.rfind('\n', at) - 1);
  EXPECT_NE(line.find("\"group\":\"pair\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"from_selector\":\"a\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"to_selector\":\"b\""), std::string::npos) << line;
  EXPECT_EQ(requests("a").size(), 1u);
  const auto jobs_show_b = [&] {
    const std::string jobs = request("GET", "/jobs").body;
    return jobs.find("\"model\":\"b\"") != std::string::npos && jobs.find("\"model_group\":\"pair\"") != std::string::npos;
  };
  EXPECT_TRUE(eventually(jobs_show_b)) << request("GET", "/jobs").body;
}

// The sub-agent's own tools follow its candidate's edit format: its request to b offers b's
// editor in place of a's, as the main session's does.
TEST_F(ModelGroupFailover, ASubagentFailingOverToAnotherEditFormatOffersThatFormatsTools) {
  Servers setup{R"([{"status": 500}])", "[{}]"};
  setup.a_extra = ", edit_format: search_replace";
  setup.b_extra = ", edit_format: patch";
  setup.helper_tools = "[file_read, file_edit_search_replace, grep]";
  setup.c_rules =
      R"([{"last": "delegate", "calls": [{"name": "subagent", "arguments": {"subagent_type": "helper", "prompt": "go"}}]}])";
  start(setup);
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"delegate"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !requests("b").empty(); }, 60s)) << events();
  ASSERT_EQ(requests("a").size(), 1u);
  const std::vector<std::string> before = tool_names(requests("a")[0]);
  const std::vector<std::string> after = tool_names(requests("b")[0]);
  for (const char* kept : {"file_read", "grep"}) {
    EXPECT_NE(std::ranges::find(before, kept), before.end()) << kept;
    EXPECT_NE(std::ranges::find(after, kept), after.end()) << kept;
  }
  EXPECT_NE(std::ranges::find(before, "file_edit_search_replace"), before.end());
  EXPECT_EQ(std::ranges::find(before, "patch_edit"), before.end());
  EXPECT_NE(std::ranges::find(after, "patch_edit"), after.end());
  EXPECT_EQ(std::ranges::find(after, "file_edit_search_replace"), after.end());
  EXPECT_EQ(count(events(), "\"model_error\""), 0u) << events();
}

}  // namespace
}  // namespace ow::e2e

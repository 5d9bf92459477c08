// GET /state, GET /history and the start-up history checkpoint against the real daemon, with
// curl over a real socket, the offline scripted provider, real git repositories, and every
// body checked against its JSON Schema with python3-jsonschema.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/public_history.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

bool have(const std::string& program) {
  return run_shell(program + " --version >/dev/null 2>&1 && echo yes").out == "yes\n";
}

// "run-sleep" runs `sleep 2` in the shell, "go-sub" pushes into sub/, "go-back" pops; every
// other request (the follow-ups after a tool result among them) answers "done".
const std::string kConfig = scripted_config(
    "        - {matcher: {substring: run-sleep}, count: 1,\n"
    "           response: {tool_use: {calls: [{id: c1, name: shell_exec, input: {command: 'sleep 2'}}]}}}\n"
    "        - {matcher: {substring: go-sub}, count: 1,\n"
    "           response: {tool_use: {calls: [{id: c2, name: pushd, input: {path: sub}}]}}}\n"
    "        - {matcher: {substring: go-back}, count: 1,\n"
    "           response: {tool_use: {calls: [{id: c3, name: popd, input: {}}]}}}\n",
    {}, "{ignore: {text: done}}");

struct Reply {
  std::string status;
  std::string body;
};

class state_history_routes : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have("curl"), "curl");
    OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 'import jsonschema' && echo yes").out == "yes\n",
                         "python3-jsonschema");
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    // The respond route is not served yet: the two tools the seed asks about are allowed here.
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}, {tool: popd}]\n");
  }
  void TearDown() override {
    if (daemon_.pid <= 0) return;
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
  }
  void start() { daemon_ = spawn_daemon(); }

  Reply request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + daemon_.token + "' ";
    if (!body.empty()) {
      spit(dir_.path() / "body", body);
      command += "-H 'Content-Type: application/json' --data-binary @" + quoted(dir_.path() / "body") + " ";
    }
    command += "-w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(daemon_.port) + path + "'";
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {"", out};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }
  json::object get_object(const std::string& path) {
    const Reply reply = request("GET", path);
    EXPECT_EQ(reply.status, "200") << path << ": " << reply.body;
    json::error_code error;
    json::value v = json::parse(reply.body, error);
    if (error || !v.is_object()) return {};
    return v.as_object();
  }
  void prompt(const std::string& text) {
    core::PromptRequest body;
    body.content = text;
    const Reply reply = request("POST", "/prompt", rl::to_json(body));
    ASSERT_EQ(reply.status, "202") << reply.body;
  }
  std::size_t turns_ended() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    if (!fs::exists(log, ec)) return 0;
    const std::string text = slurp(log);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(R"("type":"turn_outcome_v1")", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Until the `n`th turn's outcome is in the log and the slot is given back.
  bool wait_turns(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (turns_ended() >= n && !get_object("/state").contains("turn_in_flight")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  template <class T>
  std::string schema_problems(const std::string& body) {
    const std::string name(rl::ops_of<T>().schema_name());
    spit(dir_.path() / (name + ".schema.json"),
         rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write)));
    spit(dir_.path() / (name + ".json"), body);
    spit(dir_.path() / "check.py",
         "import json,sys,jsonschema\n"
         "s=json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator.check_schema(s)\n"
         "v=jsonschema.Draft202012Validator(s)\n"
         "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
    return run_shell("/usr/bin/python3 " + quoted(dir_.path() / "check.py") + " " +
                     quoted(dir_.path() / (name + ".schema.json")) + " " + quoted(dir_.path() / (name + ".json")) +
                     " 2>&1")
        .out;
  }

  Daemon daemon_;
};

TEST_F(state_history_routes, AFreshSessionsStateKeyForKey) {
  start();
  const Reply reply = request("GET", "/state");
  ASSERT_EQ(reply.status, "200") << reply.body;
  EXPECT_EQ(schema_problems<core::SessionStateSnapshot>(reply.body), "");
  const json::object state = json::parse(reply.body).as_object();
  for (const char* key : {"session_title", "title_applied", "todos", "flags", "plugin_config", "active_facet",
                          "active_model", "project_cwd", "model_groups", "model_options"})
    EXPECT_TRUE(state.contains(key)) << key << " in " << reply.body;
  for (const char* key : {"most_recent_assistant_text", "latest_compaction_summary", "native_context", "cwd",
                          "cwd_stack_depth", "turn_in_flight", "active_plan", "mcp_servers", "session_starred"})
    EXPECT_FALSE(state.contains(key)) << key << " in " << reply.body;
  EXPECT_EQ(state.at("todos"), json::array());
  EXPECT_EQ(state.at("flags"), json::array());
  EXPECT_TRUE(state.at("plugin_config").is_null());
  EXPECT_EQ(state.at("active_model"), "tiny");
  EXPECT_EQ(state.at("active_facet"), "execute");
  EXPECT_EQ(state.at("model_groups").at("version"), 1);
  EXPECT_EQ(state.at("project_cwd").as_string(), fs::canonical(project()).string());
  // Only the allowed names of the session's environment.
  for (const auto& [name, value] : state.at("env").as_object()) {
    const std::string n(name);
    EXPECT_TRUE(n == "HOME" || n == "USER" || n == "LOGNAME" || n == "PATH" || n == "SHELL" || n == "LANG" ||
                n == "TERM" || n == "TZ" || n == "TMPDIR" || n.starts_with("XDG_") || n.starts_with("LC_"))
        << n;
  }
}

TEST_F(state_history_routes, TurnInFlightWhileATurnRunsSleep) {
  start();
  prompt("run-sleep");
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    const json::object state = get_object("/state");
    seen = state.contains("turn_in_flight") && state.at("turn_in_flight") == true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen) << "turn_in_flight never reported";
  ASSERT_TRUE(wait_turns(1)) << daemon_log(daemon_.pid);
  const json::object after = get_object("/state");
  EXPECT_FALSE(after.contains("turn_in_flight"));
  EXPECT_EQ(after.at("most_recent_assistant_text"), "done");
}

TEST_F(state_history_routes, PushdIntoAGitRepositoryAndBack) {
  OW_SKIP_WITHOUT_PEER(have("git"), "git");
  const std::string git = "git -c user.email=t@example.com -c user.name=t -c init.defaultBranch=trunk ";
  ASSERT_EQ(run_shell(git + "init -q " + quoted(project()) + " && " + git + "-C " + quoted(project()) +
                      " commit -q --allow-empty -m p && echo ok")
                .out,
            "ok\n");
  const fs::path sub = project() / "sub";
  fs::create_directories(sub);
  ASSERT_EQ(run_shell(git + "init -q " + quoted(sub) + " && " + git + "-C " + quoted(sub) +
                      " commit -q --allow-empty -m s && " + git + "-C " + quoted(sub) + " checkout -q -b feature/sub && echo ok")
                .out,
            "ok\n");
  start();
  // The start-up refresh of source control runs detached: the snapshot comes soon after /health.
  json::object before = get_object("/state");
  for (int i = 0; i < 500 && !before.contains("source_control"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = get_object("/state");
  }
  ASSERT_TRUE(before.contains("source_control")) << json::serialize(before);
  EXPECT_EQ(before.at("source_control").at("label"), "trunk") << "the project's cached snapshot";

  prompt("go-sub");
  ASSERT_TRUE(wait_turns(1)) << daemon_log(daemon_.pid);
  const Reply pushed_reply = request("GET", "/state");
  EXPECT_EQ(schema_problems<core::SessionStateSnapshot>(pushed_reply.body), "");
  const json::object pushed = json::parse(pushed_reply.body).as_object();
  ASSERT_TRUE(pushed.contains("cwd")) << pushed_reply.body;
  EXPECT_EQ(fs::canonical(std::string(pushed.at("cwd").as_string())), fs::canonical(sub));
  EXPECT_EQ(pushed.at("cwd_stack_depth"), 1);
  const std::string branch = run_shell("git -C " + quoted(sub) + " rev-parse --abbrev-ref HEAD").out;
  ASSERT_TRUE(pushed.contains("source_control")) << pushed_reply.body;
  EXPECT_EQ(pushed.at("source_control").at("kind"), "git");
  EXPECT_EQ(std::string(pushed.at("source_control").at("label").as_string()) + "\n", branch);

  prompt("go-back");
  ASSERT_TRUE(wait_turns(2)) << daemon_log(daemon_.pid);
  const json::object popped = get_object("/state");
  EXPECT_FALSE(popped.contains("cwd"));
  EXPECT_FALSE(popped.contains("cwd_stack_depth"));
  EXPECT_EQ(popped.if_contains("source_control") ? json::serialize(popped.at("source_control")) : "absent",
            before.if_contains("source_control") ? json::serialize(before.at("source_control")) : "absent");
}

TEST_F(state_history_routes, HistoryAndTheStartUpCheckpoint) {
  start();
  // The checkpoint captured at start-up, as the summary reports it, lies in the private spool.
  const json::object summary = get_object("/sync/summary");
  ASSERT_TRUE(summary.contains("history_checkpoint")) << json::serialize(summary);
  const std::string checkpoint(summary.at("history_checkpoint").as_string());
  const fs::path spool = fs::path(sessions().string() + "-public-spool") / daemon_.id.as_str() / (checkpoint + ".jsonl");
  EXPECT_TRUE(fs::is_regular_file(spool)) << spool;
  EXPECT_EQ(session_history::testing::mode_of(spool.parent_path()) & 0777, 0700u);
  EXPECT_EQ(session_history::testing::mode_of(spool.parent_path().parent_path()) & 0777, 0700u);

  prompt("hello there");
  ASSERT_TRUE(wait_turns(1)) << daemon_log(daemon_.pid);
  const Reply history = request("GET", "/history");
  ASSERT_EQ(history.status, "200") << history.body;
  EXPECT_EQ(schema_problems<core::SessionHistorySnapshot>(history.body), "");
  EXPECT_NE(history.body.find("hello there"), std::string::npos) << history.body;

  const Reply page = request("GET", "/history?checkpoint=fresh&offset=7");
  ASSERT_EQ(page.status, "200") << page.body;
  EXPECT_EQ(schema_problems<core::PublicHistoryPageV1>(page.body), "");
  const json::object first = json::parse(page.body).as_object();
  EXPECT_NE(first.at("checkpoint_id").as_string(), checkpoint);
  EXPECT_GE(first.at("items").as_array().size(), 2u) << "the offset is ignored: the page starts at the prompt";
  EXPECT_NE(page.body.find("hello there"), std::string::npos) << page.body;

  const Reply bad = request("GET", "/history?checkpoint=FRESH");
  EXPECT_EQ(bad.status, "400");
  EXPECT_EQ(bad.body, R"({"code":"invalid_cursor","message":"invalid token or cursor"})");
}

// The rule counters of the scripted provider behind the active model, read as an integration
// test reads them: with the configuration in the user layer only, after real turns.
TEST_F(state_history_routes, RuleHitsOfTheScriptedProvider) {
  struct Row {
    std::string name;
    std::string config;
    std::vector<std::string> prompts;
    std::string expected;  // the member as written; empty: absent
  };
  const std::vector<Row> rows = {
      {"two rules fired, one not",
       scripted_config("        - {matcher: {substring: \"say one\"}, response: {text: one}}\n"
                       "        - {matcher: {regex: \"^say (two|three)\"}, response: {text: two}}\n"
                       "        - {matcher: {history_contains: never}, response: {text: never}}\n",
                       {}, "{ignore: {text: done}}"),
       {"say one", "say two", "say three"},
       R"j([{"index":0,"matcher":"substring(say one)","hits":1},{"index":1,"matcher":"regex(^say (two|three))","hits":2},)j"
       R"j({"index":2,"matcher":"history_contains(never)","hits":0}])j"},
      {"no rules", scripted_config("", {}, "{ignore: {text: done}}"), {"hello"}, "[]"},
      {"a production provider",
       "providers:\n  real:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_responses\n"
       "    url: \"http://127.0.0.1:9/v1\"\n    auth: {type: no_auth}\n"
       "models:\n  big: {provider: real, provider_name: big-1, class: full, context_window: 100000}\n",
       {}, ""},
  };
  fs::remove(project() / ".ostrawind" / "config.yaml");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    spit(global() / "config.yaml", row.config);
    start();
    for (std::size_t i = 0; i < row.prompts.size(); ++i) {
      prompt(row.prompts[i]);
      ASSERT_TRUE(wait_turns(i + 1)) << daemon_log(daemon_.pid);
    }
    const Reply reply = request("GET", "/state");
    ASSERT_EQ(reply.status, "200") << reply.body;
    EXPECT_EQ(schema_problems<core::SessionStateSnapshot>(reply.body), "");
    const json::object state = json::parse(reply.body).as_object();
    const json::value* stats = state.if_contains("test_provider_rule_stats");
    EXPECT_EQ(stats ? json::serialize(*stats) : "", row.expected);
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
    daemon_ = {};
  }
}

}  // namespace
}  // namespace ow::e2e

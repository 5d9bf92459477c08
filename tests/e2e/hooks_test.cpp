// User hooks against the real daemon: `ostrawind new --no-attach` with the scripted provider and
// a global `hooks.json` in the user layer whose recorders append each event's name and standard
// input to a file; prompts and POST /clear over curl. The documents recorded are compared
// member by member, and the verdicts (deny, exit 2, reject, continue, retry) are read back from
// the session log and the routes' answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "e2e_spawn.hpp"
#include "schema_check.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kQuestion =
    "{questions: [{id: colour, question: \"Which colour?\", mode: single_select, options: [{id: red, label: Red, "
    "description: warm}, {id: blue, label: Blue, description: cool}]}]}";

const std::string kRules =
    "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, count: 1, response: "
    "{text: \"Summary of the work.\"}}\n"
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, input: "
    "{success: true, summary: scouted}}]}}}\n"
    "        - {matcher: {exact: \"ask me\"}, count: 1, response: {tool_use: {calls: [{id: c-q, name: "
    "ask_user_question, input: " + kQuestion + "}]}}}\n"
    "        - {matcher: {exact: \"delegate\"}, count: 1, response: {tool_use: {calls: [{id: c-sa, name: subagent, "
    "input: {subagent_type: tester, prompt: \"Look around.\"}}]}}}\n"
    "        - {matcher: {exact: \"run shell\"}, count: 1, response: {tool_use: {calls: [{id: c-sh, name: shell_exec, "
    "input: {command: \"echo shell-ran\"}}]}}}\n"
    "        - {matcher: {exact: \"grep please\"}, count: 1, response: {tool_use: {calls: [{id: c-gr, name: grep, "
    "input: {pattern: needle}}]}}}\n"
    "        - {matcher: {exact: \"glob please\"}, count: 1, response: {tool_use: {calls: [{id: c-gl, name: glob, "
    "input: {pattern: \"*.md\"}}]}}}\n"
    "        - {matcher: {exact: \"fail a tool\"}, count: 1, response: {tool_use: {calls: [{id: c-bg, name: shell_exec, "
    "input: {command: \"true &\"}}]}}}\n"
    "        - {matcher: {history_contains: \"also say bye\"}, count: 1, response: {text: \"bye\"}}\n"
    "        - {matcher: {history_contains: \"retry-injected\"}, count: 1, response: {text: \"after retry\"}}\n";

// One recorder per event: the event's name, a tab, then its standard input, one line each,
// written at once so that hooks running side by side do not interleave.
std::string recorder(std::string_view event, const fs::path& record) {
  json::object o{{"name", "rec-" + std::string(event)},
                 {"event", event},
                 {"handler", json::object{{"bash", "line=\"$OSTRAWIND_HOOK_EVENT\t$(cat)\"; printf '%s\\n' \"$line\" >> " +
                                                       record.string()}}}};
  return json::serialize(o);
}

std::string bash_entry(std::string_view name, std::string_view event, std::string_view command,
                       std::string_view matcher = {}) {
  json::object o{{"name", name}, {"event", event}, {"handler", json::object{{"bash", command}}}};
  if (!matcher.empty()) o["matcher"] = matcher;
  return json::serialize(o);
}

constexpr const char* kEvents[] = {
    "facet_switch",    "interrogative_has_closed", "interrogative_wants_open", "notification",
    "post_clear",      "post_compaction",          "post_model_turn",          "post_tool_use",
    "post_tool_use_failure", "pre_compaction",     "pre_model_turn",           "pre_tool_use",
    "pre_user_prompt", "session_start",            "stop",                     "subagent_start",
    "subagent_stop"};

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

struct Reply {
  int status = 0;
  std::string body;
};

class Hooks : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
                                 "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: grep}, {tool: glob}, {tool: subagent}]\n");
    spit(project() / ".ostrawind/subagents/tester.md",
         "---\nname: tester\ndescription: Looks around.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\n"
         "Look at what the task names.\n");
    std::vector<std::string> entries;
    entries.push_back(bash_entry("ctx", "session_start",
                                 "env | grep '^OSTRAWIND_' | sort > env-dump; "
                                 R"(echo '{"outcome":"allow","additional_context":"Use tabs."}')"));
    entries.push_back(bash_entry("deny-grep", "pre_tool_use", R"(echo '{"outcome":"deny","reason":"no grep here"}')",
                                 "grep"));
    entries.push_back(bash_entry("after-deny", "pre_tool_use", "touch after-deny-ran", "grep"));
    entries.push_back(bash_entry("plain-deny", "pre_tool_use", "echo 'globbing is off'; exit 2", "glob"));
    entries.push_back(bash_entry("reject", "pre_user_prompt",
                                 R"(if grep -q forbidden; then echo '{"outcome":"reject","reason":"forbidden word"}'; fi)"));
    entries.push_back(bash_entry("keep-going", "stop",
                                 "if [ -e gate-stop ] && [ ! -e continued ]; then touch continued; "
                                 R"(echo '{"outcome":"continue","stdout":"also say bye"}'; fi)"));
    entries.push_back(bash_entry("retry", "pre_model_turn",
                                 "if [ -e gate-retry ] && [ ! -e retried ]; then touch retried; "
                                 R"(echo '{"outcome":"retry","stdout":"retry-injected"}'; fi)"));
    for (const char* event : kEvents) entries.push_back(recorder(event, record()));
    std::string file = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) file += (i ? ",\n" : "") + entries[i];
    spit(dir_ / "xdg/config/ostrawind/hooks.json", file + "]\n");
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path record() const { return dir_ / "record.txt"; }

  void start() {
    // A stale model name in the daemon's own environment must not reach the hooks.
    const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX OSTRAWIND_MODEL_NAME=bogus " +
                                            OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord rec = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*rec.credential_file_path).value().token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const fs::path file = dir_ / ("body-" + std::to_string(++bodies_));
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(file);
    }
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  Reply prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    return request("POST", "/prompt", rl::to_json(body));
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  fs::path log_path() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) / "log.jsonl";
  }
  std::string log() const { return fs::exists(log_path()) ? slurp(log_path()) : std::string(); }
  static std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return true;
    const auto* in_flight = json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  // A prompt whose turn ends with one more `text` answer in the log.
  void converse(const std::string& content, std::string_view text = "Done.") const {
    const std::string needle = "\"text\":\"" + std::string(text) + "\"";
    const std::size_t before = count_of(log(), needle);
    ASSERT_EQ(prompt(content).status, 202) << content;
    ASSERT_TRUE(eventually([&] { return count_of(log(), needle) > before; })) << content << "\n" << log();
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); })) << content;
  }
  // The index-th recorded document of one event.
  json::object nth(std::string_view event, std::size_t index = 0) const {
    const auto all = recorded(event);
    if (index >= all.size())
      throw std::runtime_error("no " + std::string(event) + " document " + std::to_string(index) + " in:\n" +
                               slurp_or_empty(record()));
    return all[index];
  }
  // The recorded documents of one event, in order.
  std::vector<json::object> recorded(std::string_view event) const {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(record()))) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || line.substr(0, tab) != event) continue;
      out.push_back(json::parse(line.substr(tab + 1)).as_object());
    }
    return out;
  }

  std::string id_, token_;
  std::uint16_t port_ = 0;
  mutable int bodies_ = 0;
};

TEST_F(Hooks, EveryHookPointRaisesItsDocumentAndVerdictsTakeEffect) {
  start();
  // Start-up: session_start, then post_clear with no clear yet; the context is in the history.
  ASSERT_TRUE(eventually([&] { return log().find("Session-start hook context") != std::string::npos; })) << log();
  EXPECT_NE(log().find("Use tabs."), std::string::npos);
  ASSERT_TRUE(eventually([&] { return recorded("post_clear").size() == 1; }));
  ASSERT_EQ(recorded("session_start").size(), 1u) << slurp_or_empty(record());
  EXPECT_EQ(json::serialize(nth("session_start")),
            R"({"event":"session_start","matcher_subject":"session_start","session_id":")" + id_ + R"("})");
  EXPECT_EQ(json::serialize(nth("post_clear")),
            R"({"event":"post_clear","matcher_subject":"post_clear","session_id":")" + id_ + R"(","clear_count":0})");
  const std::string env = slurp_or_empty(project() / "env-dump");
  EXPECT_NE(env.find("OSTRAWIND_MODEL_NAME=tiny\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("bogus"), std::string::npos) << env;
  for (const char* line : {"OSTRAWIND_HOOK_EVENT=session_start\n", "OSTRAWIND_HANDLER_NAME=ctx\n",
                           "OSTRAWIND_NON_INTERACTIVE=false\n", "OSTRAWIND_GOAL_ACTIVE=false\n"})
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  EXPECT_NE(env.find("OSTRAWIND_SESSION_ID=" + id_ + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("OSTRAWIND_PROJECT_DIR=" + project().string() + "\n"), std::string::npos) << env;

  converse("run shell");
  const json::object prompt_doc = nth("pre_user_prompt");
  const std::string prompt_id(prompt_doc.at("prompt_id").as_string());
  EXPECT_EQ(json::serialize(prompt_doc),
            R"({"event":"pre_user_prompt","matcher_subject":"pre_user_prompt","prompt_id":")" + prompt_id +
                R"(","prompt":"run shell"})");
  EXPECT_EQ(json::serialize(nth("pre_tool_use")),
            R"({"event":"pre_tool_use","matcher_subject":"shell_exec","prompt_id":")" + prompt_id +
                R"(","tool_name":"shell_exec","call_id":"c-sh","input":{"command":"echo shell-ran"}})");
  ASSERT_TRUE(eventually([&] { return !recorded("post_tool_use").empty(); }));
  EXPECT_EQ(json::serialize(nth("post_tool_use")),
            R"({"event":"post_tool_use","matcher_subject":"shell_exec","prompt_id":")" + prompt_id +
                R"(","tool_name":"shell_exec","call_id":"c-sh","input":{"command":"echo shell-ran"}})");
  for (const char* event : {"pre_model_turn", "stop"})
    EXPECT_EQ(json::serialize(nth(event)), std::string(R"({"event":")") + event +
                                                          R"(","matcher_subject":")" + event + R"(","prompt_id":")" +
                                                          prompt_id + R"("})");
  ASSERT_TRUE(eventually([&] { return recorded("post_model_turn").size() >= 2; }));
  EXPECT_EQ(nth("post_model_turn").at("prompt_id").as_string(), prompt_id);

  // A deny refuses the call with its reason; the hook after it never runs.
  converse("grep please");
  EXPECT_NE(log().find("no grep here"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(project() / "after-deny-ran"));
  ASSERT_TRUE(eventually([&] { return !recorded("post_tool_use_failure").empty(); }));
  const json::object denied = nth("post_tool_use_failure");
  EXPECT_EQ(json::serialize(denied.at("failure")),
            R"({"kind":"hook_denied","reason":"no grep here","blocked_by_hook":"deny-grep"})");
  EXPECT_EQ(denied.at("matcher_subject").as_string(), "grep");
  EXPECT_EQ(denied.at("call_id").as_string(), "c-gr");

  // Exit 2 with plain text denies with that text.
  converse("glob please");
  EXPECT_NE(log().find("globbing is off"), std::string::npos) << log();

  // A tool that fails on its own.
  converse("fail a tool");
  ASSERT_TRUE(eventually([&] { return recorded("post_tool_use_failure").size() >= 3; }, 10s))
      << slurp_or_empty(record()) << log();
  const json::object failed = nth("post_tool_use_failure", 2);
  EXPECT_EQ(failed.at("tool_name").as_string(), "shell_exec");
  EXPECT_EQ(failed.at("failure").as_object().at("kind").as_string(), "execution");

  // A rejection answers 422 and nothing reaches the history.
  const Reply rejected = prompt("a forbidden prompt");
  EXPECT_EQ(rejected.status, 422);
  const json::object denial = json::parse(rejected.body).as_object();
  EXPECT_EQ(denial.at("reason").as_string(), "forbidden word") << rejected.body;
  EXPECT_EQ(denial.at("blocked_by_hook").as_string(), "reject") << rejected.body;
  EXPECT_EQ(log().find("a forbidden prompt"), std::string::npos);

  // stop's continue and pre_model_turn's retry inject their text and the turn goes on.
  spit(project() / "gate-stop", "");
  converse("say hi", "bye");
  EXPECT_NE(log().find("also say bye"), std::string::npos);
  spit(project() / "gate-retry", "");
  converse("again", "after retry");
  EXPECT_NE(log().find("retry-injected"), std::string::npos);

  // The clear route counts its own clear.
  ASSERT_EQ(request("POST", "/clear").status / 100, 2);
  ASSERT_TRUE(eventually([&] { return recorded("post_clear").size() == 2; }));
  EXPECT_EQ(nth("post_clear", 1).at("clear_count").as_int64(), 1);

  // A question answered through the route opens and closes one interrogative.
  ASSERT_EQ(prompt("ask me").status, 202);
  ASSERT_TRUE(eventually([&] { return !recorded("interrogative_wants_open").empty(); })) << slurp_or_empty(record());
  const json::object opened = nth("interrogative_wants_open");
  const std::string question(opened.at("interrogative_id").as_string());
  const std::string ask_prompt(nth("pre_user_prompt", recorded("pre_user_prompt").size() - 1).at("prompt_id").as_string());
  EXPECT_EQ(json::serialize(opened), R"({"event":"interrogative_wants_open","matcher_subject":"interrogative_wants_open",)"
                                     R"("session_id":")" + id_ + R"(","prompt_id":")" + ask_prompt +
                                         R"(","interrogative_id":")" + question +
                                         R"(","kind":"ask_user_question","question":"Which colour?"})");
  const Reply answered =
      request("POST", "/interrogative/" + question + "/respond",
              R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour","selected_option_ids":["red"]}]})");
  ASSERT_EQ(answered.status / 100, 2) << answered.body;
  ASSERT_TRUE(eventually([&] { return !recorded("interrogative_has_closed").empty(); })) << slurp_or_empty(record());
  EXPECT_EQ(json::serialize(nth("interrogative_has_closed")),
            R"({"event":"interrogative_has_closed","matcher_subject":"interrogative_has_closed","session_id":")" + id_ +
                R"(","interrogative_id":")" + question + R"(","kind":"ask_user_question","outcome":"answered"})");
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));

  // A sub-agent starts and stops; its completion is delivered as a notification.
  const std::size_t notifications = recorded("notification").size();
  converse("delegate");
  ASSERT_TRUE(eventually([&] { return !recorded("subagent_stop").empty(); })) << slurp_or_empty(record()) << log();
  const std::string delegate_prompt(
      nth("pre_user_prompt", recorded("pre_user_prompt").size() - 1).at("prompt_id").as_string());
  const json::object started = nth("subagent_start");
  const std::string handle(started.at("handle").as_string());
  EXPECT_EQ(json::serialize(started), R"({"event":"subagent_start","matcher_subject":"tester","handle":")" + handle +
                                          R"(","subagent_type":"tester","model":"small","parent_prompt_id":")" +
                                          delegate_prompt + R"("})");
  const json::object stopped = nth("subagent_stop");
  const std::string job(stopped.at("job_id").as_string());
  EXPECT_EQ(json::serialize(stopped), R"({"event":"subagent_stop","matcher_subject":"tester","handle":")" + handle +
                                          R"(","job_id":")" + job +
                                          R"(","subagent_type":"tester","result_kind":"success","message":null,)"
                                          R"("result_summary":"success: true\nsummary: scouted"})");
  // Delivered by the idle session's drain, or else with the next prompt.
  if (!eventually([&] { return recorded("notification").size() > notifications; }, 5s)) converse("and now?");
  ASSERT_TRUE(eventually([&] { return recorded("notification").size() > notifications; })) << slurp_or_empty(record());
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  const json::object delivered = nth("notification", notifications);
  ASSERT_EQ(delivered.at("notification_ids").as_array().size(), 1u) << json::serialize(delivered);
  const std::string turn(delivered.at("prompt_id").as_string());
  EXPECT_NE(log().find(turn), std::string::npos) << turn;
  EXPECT_EQ(json::serialize(delivered),
            R"({"event":"notification","matcher_subject":"notification","session_id":")" + id_ + R"(","prompt_id":")" +
                turn + R"(","count":1,"notification_ids":[")" +
                std::string(delivered.at("notification_ids").at(0).as_string()) + R"("]})");

  // A compaction through the route raises both compaction events with its identifier.
  const Reply compacted = request("POST", "/compact", "{}");
  ASSERT_EQ(compacted.status / 100, 2) << compacted.body;
  const std::string compaction(json::parse(compacted.body).at("compaction_id").as_string());
  ASSERT_TRUE(eventually([&] { return !recorded("post_compaction").empty(); })) << slurp_or_empty(record()) << log();
  for (const char* event : {"pre_compaction", "post_compaction"})
    EXPECT_EQ(json::serialize(nth(event)), std::string(R"({"event":")") + event + R"(","matcher_subject":")" + event +
                                               R"(","compaction_id":")" + compaction + R"(","reason":"manual"})");

  // A facet switch through the route raises its event once it has committed.
  const Reply switched = request("POST", "/facet", R"({"facet":"plan"})");
  ASSERT_EQ(switched.status / 100, 2) << switched.body;
  ASSERT_TRUE(eventually([&] { return !recorded("facet_switch").empty(); })) << slurp_or_empty(record());
  const json::object facet = nth("facet_switch");
  EXPECT_EQ(facet.at("event").as_string(), "facet_switch") << json::serialize(facet);
  EXPECT_NE(json::serialize(facet).find("\"plan\""), std::string::npos) << json::serialize(facet);

  // Every document a hook received is one its event's input schema accepts.
  if (!have_python_jsonschema()) GTEST_SKIP() << "python3-jsonschema is not installed";
  const daemon::hooks::EventRegistry registry = daemon::hooks::EventRegistry::builtin();
  fs::create_directories(dir_ / "schemas");
  for (const auto& [name, spec] : registry.iter()) {
    spit(dir_ / "schemas" / (name + ".input.json"), json::serialize(spec.input_schema));
    spit(dir_ / "schemas" / (name + ".output.json"), json::serialize(spec.output_schema));
  }
  json::array cases;
  std::set<std::string> events_seen;
  for (const std::string& line : lines_of(slurp_or_empty(record()))) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    events_seen.insert(line.substr(0, tab));
    cases.push_back(json::object{
        {"schema", line.substr(0, tab) + ".input"}, {"document", json::parse(line.substr(tab + 1))}, {"valid", true}});
  }
  EXPECT_EQ(events_seen.size(), 17u) << slurp_or_empty(record());
  spit(dir_ / "cases.json", json::serialize(cases));
  EXPECT_EQ(run_shell("/usr/bin/python3 " + quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e/hook_schemas.py") + " " +
                      quoted(dir_ / "schemas") + " " + quoted(dir_ / "cases.json") + " 2>&1")
                .out,
            "");
}

}  // namespace
}  // namespace ow::e2e

// POST /rewind against the real daemon: `ostrawind new --no-attach` with the scripted provider
// configured in the user layer, three prompts (one making a todo with todo_create, one asking an
// ask_user_question answered through POST /interrogative/{id}/respond), then rewinds over curl,
// checked in GET /history, GET /state, log.jsonl and GET /events (a python3 reader).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "client/daemon_transport.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "rt/rt.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kQuestion =
    "{questions: [{id: colour, question: \"Which colour?\", mode: single_select, options: [{id: red, label: Red, "
    "description: warm}, {id: blue, label: Blue, description: cool}]}]}";

// A question whose re-ask text names an image of the project, which the model cannot take.
const std::string kFileQuestion =
    "{questions: [{id: colour, question: \"Is @pic.png red?\", mode: single_select, options: [{id: red, "
    "label: Red, description: warm}, {id: blue, label: Blue, description: cool}]}]}";

const std::string kRules =
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: q1, name: shell_exec, input: "
    "{command: \"echo $$$$ > sub.pid; exec sleep 600\"}}]}}}\n"
    "        - {matcher: {exact: \"first prompt\"}, count: 1, response: {text: \"one\"}}\n"
    "        - {matcher: {exact: \"make a todo\"}, count: 1, response: {tool_use: {calls: [{id: c-t, name: todo_create, "
    "input: {title: \"write the notes\", description: \"for the rewind\"}}]}}}\n"
    "        - {matcher: {exact: \"ask me\"}, count: 1, response: {tool_use: {calls: [{id: c-q, name: "
    "ask_user_question, input: " + kQuestion + "}]}}}\n"
    "        - {matcher: {history_contains: \"Re-ask that exact question\"}, count: 1, response: {tool_use: {calls: "
    "[{id: c-q2, name: ask_user_question, input: " + kQuestion + "}]}}}\n"
    "        - {matcher: {exact: \"ask about a file\"}, count: 1, response: {tool_use: {calls: [{id: c-f, name: "
    "ask_user_question, input: " + kFileQuestion + "}]}}}\n"
    "        - {matcher: {exact: \"wait\"}, response: hang}\n"
    "        - {matcher: {exact: \"start a sub-agent\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
    "subagent, input: {subagent_type: runner, prompt: \"Run the long command.\", name: scout}}]}}}\n"
    "        - {matcher: {exact: \"wait for it\"}, count: 1, response: {tool_use: {calls: [{id: w1, name: shell_exec, "
    "input: {command: \"for i in $$(seq 300); do [ -s sub.pid ] && break; sleep 0.1; done; echo waited\"}}]}}}\n";

struct Reply {
  int status = 0;
  std::string body;
};

class RewindRoute : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1 && python3 --version >/dev/null 2>&1") == 0,
                         "git and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(kRules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
                         "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: subagent}, {tool: todo_create}]\n");
    spit(project() / ".ostrawind/subagents/runner.md",
         "---\nname: runner\ndescription: Runs commands.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\n"
         "Run what the task names.\n");
    run_shell("cd " + quoted(project()) + " && git init -q . && git -c user.email=t@t -c user.name=t commit -q "
              "--allow-empty -m init");
  }
  void TearDown() override {
    if (reader_ > 0) ::kill(reader_, SIGTERM);
    const std::string pid_text = slurp_or_empty(project() / "sub.pid");
    if (!pid_text.empty()) ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  Reply rewind(const std::string& body) const { return request("POST", "/rewind", body); }
  Reply prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    return request("POST", "/prompt", rl::to_json(body));
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return false;
    const auto* in_flight = json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  void converse(const std::string& content, std::string_view text) const {
    ASSERT_EQ(prompt(content).status, 202);
    ASSERT_TRUE(log_holds("\"text\":\"" + std::string(text) + "\"")) << slurp(log_path());
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  }

  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  fs::path log_path() const { return session_dir() / "log.jsonl"; }
  std::vector<json::object> logged_messages() const {
    std::vector<json::object> out;
    if (!fs::exists(log_path())) return out;
    for (const std::string& line : lines_of(slurp(log_path()))) {
      const json::value entry = json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.push_back(message->as_object());
    }
    return out;
  }
  // The index of the first logged message that satisfies `match`.
  std::optional<std::size_t> index_of(const std::function<bool(const json::object&)>& match) const {
    const std::vector<json::object> messages = logged_messages();
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (match(messages[i])) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> user_row(std::string_view content) const {
    return index_of([&](const json::object& m) {
      return m.at("type").as_string() == "user" && m.at("content").as_string() == content;
    });
  }
  std::string prompt_id_of(std::string_view content) const {
    return std::string(logged_messages().at(user_row(content).value()).at("prompt_id").as_string());
  }
  // The assistant row that calls `tool`, and the row right after its results.
  std::optional<std::size_t> tool_row(std::string_view tool) const {
    return index_of([&](const json::object& m) {
      return m.at("type").as_string() == "assistant" && json::serialize(m).find("\"name\":\"" + std::string(tool) + "\"") !=
                                                            std::string::npos;
    });
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  bool log_holds(std::string_view text) const {
    return eventually([&] { return fs::exists(log_path()) && slurp(log_path()).find(text) != std::string::npos; });
  }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  void follow_events() {
    const std::string script =
        "import sys\nsys.path.insert(0, sys.argv[1])\nfrom sse_client import open_stream, SseReader\n"
        "conn, response = open_stream(int(sys.argv[2]), sys.argv[3], '/events', timeout=600)\n"
        "print('OPEN', flush=True)\nreader = SseReader(response)\nwhile True:\n"
        "    frame = reader.next_frame()\n    if frame is None:\n        break\n"
        "    if frame['data']:\n        print(frame['data'], flush=True)\n";
    spit(dir_ / "reader.py", script);
    const std::string out = run_shell("python3 " + quoted(dir_ / "reader.py") + " " +
                                      quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e") + " " + std::to_string(port_) +
                                      " " + token_ + " > " + quoted(events_file()) + " 2>&1 & echo $!")
                                .out;
    reader_ = static_cast<pid_t>(std::stol(out));
    ASSERT_TRUE(eventually([&] { return slurp_or_empty(events_file()).starts_with("OPEN"); }, 30s));
  }
  fs::path events_file() const { return dir_ / "events"; }
  std::vector<json::object> events_of(std::string_view type) const {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(events_file()))) {
      if (line == "OPEN") continue;
      json::error_code ec;
      const json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto* event = v.as_object().if_contains("event");
      if (event && event->is_object() && event->as_object().contains("type") &&
          event->as_object().at("type").as_string() == type)
        out.push_back(event->as_object());
    }
    return out;
  }
  std::string sync_since(const std::string& cursor) const {
    return run_shell("curl -s -N --max-time 3 --http1.1 -H 'Authorization: Bearer " + token_ +
                     "' 'http://127.0.0.1:" + std::to_string(port_) + "/events?after=" + cursor + "'")
        .out;
  }

  // The three prompts: a text answer, a todo, and a question answered over the respond route.
  void three_prompts() {
    converse("first prompt", "one");
    converse("make a todo", "Done.");
    ASSERT_NE(request("GET", "/state").body.find("write the notes"), std::string::npos);
    ASSERT_EQ(prompt("ask me").status, 202);
    ASSERT_TRUE(eventually([&] { return events_of("ask_user_question").size() == 1; })) << slurp_or_empty(events_file());
    const std::string question(events_of("ask_user_question")[0].at("interrogative_id").as_string());
    const Reply answered =
        request("POST", "/interrogative/" + question + "/respond",
                R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour","selected_option_ids":["red"]}]})");
    ASSERT_EQ(answered.status / 100, 2) << answered.body;
    ASSERT_TRUE(log_holds("\"text\":\"Done.\"")) << slurp(log_path());
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  pid_t reader_ = 0;
  mutable int bodies_ = 0;
};

TEST_F(RewindRoute, ARewindToTheSecondPromptTakesBackEveryDomain) {
  start();
  follow_events();
  three_prompts();
  const std::string second = prompt_id_of("make a todo");
  const std::size_t second_row = user_row("make a todo").value();
  const std::string cursor(json::parse(request("GET", "/sync").body).at("cursor").as_string());

  const Reply rewound = rewind(R"({"to_prompt_id":")" + second +
                               R"(","domains":["conversation","notifications","todos","flags","goals"]})");
  ASSERT_EQ(rewound.status, 202) << rewound.body;
  const json::object accepted = json::parse(rewound.body).as_object();
  EXPECT_EQ(accepted.at("rewound_to").as_int64(), static_cast<std::int64_t>(second_row));
  EXPECT_EQ(json::serialize(accepted.at("domains_applied")),
            R"(["todos","flags","goals","conversation","notifications"])");
  ASSERT_TRUE(accepted.contains("resulting_cursor")) << rewound.body;
  EXPECT_EQ(accepted.at("resulting_cursor"), accepted.at("target_revision"));

  // The log ends before the second prompt, and nothing of it is left in memory either.
  // The todo change is announced to the model in a reminder after the kept rows.
  const std::vector<json::object> messages = logged_messages();
  ASSERT_EQ(messages.size(), second_row + 1) << slurp(log_path());
  EXPECT_NE(json::serialize(messages.back()).find("todo_storage_rewound"), std::string::npos);
  EXPECT_EQ(slurp(log_path()).find("make a todo"), std::string::npos);
  EXPECT_EQ(request("GET", "/history").body.find("make a todo"), std::string::npos);
  EXPECT_EQ(request("GET", "/state").body.find("write the notes"), std::string::npos)
      << request("GET", "/state").body;

  ASSERT_TRUE(eventually([&] { return events_of("session_rewound").size() == 1; })) << slurp_or_empty(events_file());
  const json::object event = events_of("session_rewound")[0];
  EXPECT_EQ(event.at("rewound_to_index").as_int64(), static_cast<std::int64_t>(second_row));
  EXPECT_EQ(event.at("rewound_to_prompt_id").as_string(), second);
  const std::string sync = sync_since(cursor);
  EXPECT_EQ(count_of(sync, "\"history_rewritten\""), 1u) << sync;
  EXPECT_NE(sync.find(R"("reason":"rewind")"), std::string::npos) << sync;

  // The session goes on from the kept history.
  converse("first prompt", "Done.");
}

TEST_F(RewindRoute, RefusalsChangeNothingAndAnEmptyDomainListRewindsNothing) {
  start();
  follow_events();
  three_prompts();
  const std::size_t length = logged_messages().size();
  const std::size_t todo_call = tool_row("todo_create").value();
  const std::size_t todo_results = index_of([&](const json::object& m) {
                                     return m.at("type").as_string() == "tool_result" &&
                                            json::serialize(m).find("c-t") != std::string::npos;
                                   }).value();
  const std::size_t question_row = tool_row("ask_user_question").value();
  const std::string unsafe =
      "to_message_index splits a tool call batch: the truncated history would end with tool_use blocks that have no "
      "tool_result; choose an index at or before the batch's assistant message, or after its tool results";
  const std::string unknown_prompt = "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a99";
  struct Row {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {R"({"domains":[]})", 400, "missing_target", "rewind requires to_message_index or to_prompt_id"},
      {R"({"to_message_index":)" + std::to_string(length) + R"(,"domains":["conversation"]})", 400, "out_of_range",
       "to_message_index is out of range"},
      {R"({"to_message_index":)" + std::to_string(todo_call) + R"(,"domains":["conversation"]})", 400,
       "unsafe_boundary", unsafe},
      {R"({"to_prompt_id":")" + unknown_prompt + R"(","domains":["conversation"]})", 400, "prompt_id_not_found",
       "prompt id not found in session history: " + unknown_prompt},
      {R"({"to_message_index":0,"domains":["todos","files"]})", 400, "unknown_domain", "unknown rewind domain: files"},
      {R"({"to_message_index":0,"domains":["todos"],"reask_question":{"call_id":"c-q"}})", 400,
       "reask_requires_conversation_domain", "reask_question requires the conversation rewind domain to be selected"},
      // The question's results are kept, so it is not in the discarded tail.
      {R"({"to_message_index":)" + std::to_string(question_row + 1) +
           R"(,"domains":["conversation"],"reask_question":{"call_id":"c-q"}})",
       400, "reask_target_not_found",
       "reask_question names a call that is not an ask_user_question tool call in the history this rewind would "
       "discard; rewind without re-asking, or pick the question's own row"},
  };
  const std::string log_before = slurp(log_path());
  for (const Row& row : rows) {
    const Reply refused = rewind(row.body);
    EXPECT_EQ(refused.status, row.status) << row.body << " -> " << refused.body;
    json::object expected{{"code", row.code}, {"message", row.message}};
    EXPECT_EQ(refused.body, json::serialize(expected)) << row.body;
  }
  EXPECT_EQ(slurp(log_path()), log_before);
  EXPECT_TRUE(events_of("session_rewound").empty());

  // No domain: accepted, with nothing rewound; the row after a finished batch's results is a
  // valid target.
  const Reply nothing = rewind(R"({"to_message_index":)" + std::to_string(todo_results) + R"(,"domains":[]})");
  ASSERT_EQ(nothing.status, 202) << nothing.body;
  EXPECT_EQ(json::serialize(json::parse(nothing.body).at("domains_applied")), "[]");
  EXPECT_EQ(json::parse(nothing.body).at("rewound_to").as_int64(), static_cast<std::int64_t>(todo_results));
  EXPECT_EQ(slurp(log_path()), log_before);
  EXPECT_NE(request("GET", "/state").body.find("write the notes"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return events_of("session_rewound").size() == 1; }));

  // The interface's client call: the same answers, decoded.
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-e2e"});
  auto transport =
      client::ProductionDaemonTransport::from_base_url("http://127.0.0.1:" + std::to_string(port_), token_).value();
  core::RewindRequest request;
  request.to_message_index = todo_results;
  auto accepted = runtime.block_on(transport.rewind(request));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->rewound_to, todo_results);
  EXPECT_TRUE(accepted->domains_applied.empty());
  EXPECT_TRUE(accepted->resulting_cursor.has_value());
  request.to_message_index = length;
  auto refused = runtime.block_on(transport.rewind(request));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("out_of_range"), std::string::npos) << refused.error().display();
  EXPECT_EQ(slurp(log_path()), log_before);
}

TEST_F(RewindRoute, AReaskThatWouldFailReferenceResolutionIsRefused) {
  spit(project() / "pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
  start();
  follow_events();
  ASSERT_EQ(prompt("ask about a file").status, 202);
  ASSERT_TRUE(eventually([&] { return events_of("ask_user_question").size() == 1; })) << slurp_or_empty(events_file());
  const std::string question(events_of("ask_user_question")[0].at("interrogative_id").as_string());
  const Reply answered =
      request("POST", "/interrogative/" + question + "/respond",
              R"({"kind":"ask_user_question_answers","answers":[{"question_id":"colour","selected_option_ids":["red"]}]})");
  ASSERT_EQ(answered.status / 100, 2) << answered.body;
  ASSERT_TRUE(log_holds("\"text\":\"Done.\"")) << slurp(log_path());
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  const std::string log_before = slurp(log_path());
  const std::size_t question_row = tool_row("ask_user_question").value();
  const Reply refused = rewind(R"({"to_message_index":)" + std::to_string(question_row - 1) +
                               R"(,"domains":["conversation"],"reask_question":{"call_id":"c-f"}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("reask_directive_unsendable"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("image reference '@pic.png' requires a vision-capable model"), std::string::npos)
      << refused.body;
  EXPECT_EQ(slurp(log_path()), log_before);
}

TEST_F(RewindRoute, AReaskReopensTheQuestionWithoutANewPrompt) {
  start();
  follow_events();
  three_prompts();
  const std::size_t question_row = tool_row("ask_user_question").value();
  // A user row as target goes with the rewind; any other row before the question stays.
  const std::size_t asked_before = user_row("ask me") == question_row - 1 ? 0u : 1u;
  const Reply rewound = rewind(R"({"to_message_index":)" + std::to_string(question_row - 1) +
                               R"(,"domains":["conversation"],"reask_question":{"call_id":"c-q"}})");
  ASSERT_EQ(rewound.status, 202) << rewound.body;
  ASSERT_TRUE(eventually([&] { return events_of("session_rewound").size() == 1; }));
  EXPECT_EQ(events_of("session_rewound")[0].at("reask_submitted_call_id").as_string(), "c-q");

  // The queued re-ask runs once the rewind gives the slot back, and the model asks again.
  ASSERT_TRUE(eventually([&] { return events_of("ask_user_question").size() == 2; })) << slurp_or_empty(events_file());
  const json::object again = events_of("ask_user_question")[1];
  EXPECT_NE(json::serialize(again).find("Which colour?"), std::string::npos);
  const std::string state = request("GET", "/state").body;
  EXPECT_NE(state.find(std::string(again.at("interrogative_id").as_string())), std::string::npos) << state;
  // No human prompt was added: the only user rows left are the ones before the target.
  std::size_t human = 0;
  for (const json::object& m : logged_messages())
    if (m.at("type").as_string() == "user" && m.at("content").as_string() == "ask me") ++human;
  EXPECT_EQ(human, asked_before);
  EXPECT_NE(slurp(log_path()).find("Re-ask that exact question now"), std::string::npos);
  const Reply cancel = request("POST", "/turn/cancel");
  EXPECT_EQ(cancel.status / 100, 2) << cancel.body;
}

TEST_F(RewindRoute, ARewindDuringATurnOrWhileASubagentRunsIsRefused) {
  start();
  converse("first prompt", "one");
  const std::string busy = R"({"code":"turn_in_flight","message":"cannot rewind while a turn is in flight"})";
  ASSERT_EQ(prompt("wait").status, 202);
  ASSERT_TRUE(eventually([&] { return turn_in_flight(); }));
  const std::string before = slurp(log_path());
  const Reply during_turn = rewind(R"({"to_message_index":0,"domains":["conversation"]})");
  EXPECT_EQ(during_turn.status, 409);
  EXPECT_EQ(during_turn.body, busy);
  ASSERT_EQ(request("POST", "/turn/cancel").status / 100, 2);
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));

  converse("start a sub-agent", "Done.");
  ASSERT_EQ(prompt("wait for it").status, 202);
  ASSERT_TRUE(log_holds("waited")) << slurp(log_path());
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  ASSERT_FALSE(slurp_or_empty(project() / "sub.pid").empty()) << "the sub-agent never ran its command";
  const std::size_t length = logged_messages().size();
  const Reply during_job = rewind(R"({"to_message_index":0,"domains":["conversation"]})");
  EXPECT_EQ(during_job.status, 409);
  EXPECT_EQ(during_job.body, busy);
  EXPECT_EQ(logged_messages().size(), length);
}

}  // namespace
}  // namespace ow::e2e

// Copilot turns through the real program: `ostrawind exec` and a daemon started with
// `ostrawind new --no-attach`, in a fresh HOME whose user configuration names a Copilot provider,
// with the CLI stand-in (tests/peers/fake_copilot.py) in the pinned directory. The stand-in's model
// request goes through the daemon's request boundary to a real HTTP server on 127.0.0.1; what the
// stand-in logged shows the session requests each turn made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "copilot_stand_in.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::HasSubstr;
using ::testing::Not;

Script answer(int status, std::string_view reason, const std::string& body, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{httpc::testing::head(status, reason, std::move(headers)) + body}}};
}

class CopilotTurns : public CopilotStandInTree {
 protected:
  void SetUp() override {
    prepare("providers:\n  copilot:\n    kind: {type: catalog, name: copilot}\ndefaults:\n  full: copilot/gpt-5\n");
    seed_pin();
    scenario("");
  }

  // A fresh stand-in log, the upstream's URL and `extra` members of the scenario.
  void scenario(const std::string& extra) const {
    fs::remove(log());
    spit(dir_ / "scenario.json",
         R"({"log":")" + log().string() + R"(","upstream":")" + upstream_.url("/v1/chat/completions") + "\"" + extra + "}");
  }
  void upstream_answers(Script script) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(script);
  }
  // The stand-in's log: the methods it received, each with its parameters, and the other events.
  std::vector<json::object> events() const {
    std::vector<json::object> out;
    std::istringstream lines(fs::exists(log()) ? slurp(log()) : std::string());
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).as_object());
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const json::object& event : events()) {
      if (event.at("event") == "start") out.push_back("start");
      if (event.at("event") != "recv") continue;
      if (const json::value* method = event.at("message").as_object().if_contains("method")) out.push_back(std::string(method->as_string()));
    }
    return out;
  }
  std::size_t count(std::string_view method) const {
    const auto all = methods();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }
  std::vector<int> cli_pids(std::string_view kind = "start") const {
    std::vector<int> out;
    for (const json::object& event : events())
      if (event.at("event").as_string() == kind) out.push_back(static_cast<int>(event.at("pid").as_int64()));
    return out;
  }
  // The bodies the stand-in received from its model requests.
  std::vector<json::object> http_results() const {
    std::vector<json::object> out;
    for (const json::object& event : events())
      if (event.at("event") == "http_result") out.push_back(event);
    return out;
  }

  struct Exec {
    int status = -1;
    std::string out, err;
  };
  Exec exec(const std::string& prompt, const std::string& flags = "") const {
    const fs::path err = dir_ / "exec.err";
    const CommandResult result = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " exec --model copilot/gpt-5 " +
                                           flags + " " + quoted(fs::path(prompt)) + " 2>" + quoted(err));
    return {result.status, result.out, slurp(err)};
  }

  void start() {
    auto started = start_daemon_in(project(), sessions_dir());
    ASSERT_TRUE(started.has_value()) << started.error();
    port_ = started->port;
    pid_ = started->pid;
    token_ = started->token;
  }
  std::string curl(const std::string& args) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' -H 'Content-Type: application/json' " + args).out;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The texts of the assistant items of GET /history.
  std::vector<std::string> assistant_texts() const {
    std::vector<std::string> out;
    boost::system::error_code error;
    const json::value history = json::parse(curl(url("/history")), error);
    if (error || !history.is_object()) return out;
    for (const json::value& item : history.at("items").as_array()) {
      if (item.at("type") != "assistant") continue;
      for (const json::value& block : item.at("blocks").as_array())
        if (block.at("type") == "text") out.push_back(std::string(block.at("text").as_string()));
    }
    return out;
  }
  void stop() const { EXPECT_EQ(stop_daemon(pid_), 0); }

  std::mutex mutex_;
  Script answer_ = answer(200, "OK", R"({"ok":true})");
  FakeServer upstream_{[this](const Recorded&) {
    std::lock_guard lock(mutex_);
    return answer_;
  }};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

// A state wait bounded far above any real delay.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

bool alive(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return !stat.empty() && !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST_F(CopilotTurns, ExecAnswersThroughOneModelRequestPerInferenceAndLeavesNoCli) {
  const Exec run = exec("hello");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Hello\n");
  // exec asks again for its structured output while the model answers in text only, and each
  // of those turns is one inference with exactly one model request.
  const std::vector<Recorded> requests = upstream_.requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests.size(), count("session.send"));
  EXPECT_EQ(http_results().size(), requests.size());
  for (const Recorded& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(request.header("Authorization"), "Bearer gho_standin");
    for (const char* hop : {"Connection", "Keep-Alive", "TE", "Upgrade", "Proxy-Connection"}) EXPECT_EQ(request.header(hop), "") << hop;
  }
  std::vector<std::string> all = methods();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), (std::vector<std::string>{"session.detach", "session.delete", "shutdown"}));
  for (int pid : cli_pids()) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(CopilotTurns, ExecRunsTheModelsShellCallUnderTheHostsRulesAndPrintsTheFinalText) {
  spit(project() / "marker-file.txt", "x");
  spit(dir_ / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: shell_exec, args: {command: ls}}]\n");
  scenario(R"(, "deltas": ["The files ", "are listed."], "inferences": [["turn_start", "http",)"
           R"( {"permission": {"kind": "shell", "fullCommandText": "ls"}},)"
           R"( {"permission": {"kind": "custom-tool", "toolName": "shell_exec"}},)"
           R"( {"tools": [{"id": "call-ls", "name": "shell_exec", "arguments": {"command": "ls"}}]}],)"
           R"( ["turn_start", "http", "deltas", "usage", "idle"]])");
  const Exec run = exec("list the files");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "The files are listed.\n") << run.err;
  // The session offered the host's shell tool, and the CLI ran nothing itself: its shell
  // permission request was rejected, the one for the declared tool approved.
  int turn_sessions = 0;  // sessions that offer host tools: the probes' offer none
  bool declared = false;
  std::vector<std::string> permissions;
  std::optional<json::value> tool_answer;
  std::vector<std::string> imported_results;
  for (const json::object& event : events()) {
    if (event.at("event") == "permission_result")
      permissions.push_back(std::string(event.at("request").at("kind").as_string()) + " " + json::serialize(event.at("result")));
    if (event.at("event") == "tool_result" && event.at("toolCallId") == "call-ls") tool_answer = json::value(event);
    if (event.at("event") != "recv") continue;
    const json::object& message = event.at("message").as_object();
    const json::value* method = message.if_contains("method");
    if (!method) continue;
    if (*method == "session.create") {
      const json::array& tools = message.at("params").at("tools").as_array();
      turn_sessions += tools.empty() ? 0 : 1;
      for (const json::value& tool : tools) declared = declared || tool.at("name") == "shell_exec";
    }
    if (*method == "session.history.importConversation")
      for (const json::value& imported : message.at("params").at("events").as_array())
        if (imported.at("type") == "tool.execution_complete" && imported.at("data").at("toolCallId") == "call-ls")
          imported_results.push_back(json::serialize(imported.at("data")));
  }
  EXPECT_TRUE(declared);
  EXPECT_EQ(permissions, (std::vector<std::string>{R"(shell {"kind":"reject"})", R"(custom-tool {"kind":"approve-once"})"}));
  // The agent loop ran `ls` under the host's rule, and the next iteration answered the parked
  // call with its output, in the same CLI session.
  EXPECT_EQ(turn_sessions, 1);
  EXPECT_TRUE(imported_results.empty());
  ASSERT_TRUE(tool_answer.has_value()) << slurp(log());
  const json::value* answered = tool_answer->at("result").as_object().if_contains("result");
  ASSERT_TRUE(answered && answered->is_string()) << json::serialize(*tool_answer);
  EXPECT_THAT(std::string(answered->as_string()), HasSubstr("marker-file.txt"));
  EXPECT_EQ(count("session.sendMessages"), 1u);
  for (int pid : cli_pids()) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(CopilotTurns, ExecReportsEachFailureOfTheTurn) {
  const std::string delta = R"({"event": "assistant.message_delta", "data": {"messageId": "m", "deltaContent": "Hel"}})";
  struct Row {
    const char* name;
    std::string scenario;
    Script upstream;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"a second model request in one attempt is refused and the turn still answers",
       R"(, "inferences": [["turn_start", "http", {"http": {"stop_on_error": false}}, "deltas", "usage", "idle"]])",
       answer(200, "OK", R"({"ok":true})"), 0, "Hello\n", ""},
      {"an upstream model_not_found", "", answer(404, "Not Found", R"({"error":{"code":"model_not_found","message":"no such model"}})"), 1,
       "", "model not found"},
      {"a completed inference without a forwarded request", R"(, "inferences": [["turn_start", "usage", "idle"]])",
       answer(200, "OK", "{}"), 1, "", "copilot_runtime_bounds_violated"},
      {"the runtime dying mid-stream", R"(, "inferences": [["turn_start", "http", )" + delta + R"(, "die"]])", answer(200, "OK", "{}"), 1, "Hel\n",
       "copilot_stream_closed"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    scenario(row.scenario);
    upstream_answers(row.upstream);
    const Exec run = exec("hello");
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_THAT(run.err, HasSubstr(row.err));
    for (int pid : cli_pids()) EXPECT_FALSE(alive(pid)) << pid;
  }
  // The refused redispatch reached the stand-in as the 159-byte refusal.
  scenario(R"(, "inferences": [["turn_start", "http", {"http": {"stop_on_error": false}}, "deltas", "usage", "idle"]])");
  upstream_answers(answer(200, "OK", R"({"ok":true})"));
  (void)exec("hello");
  const auto results = http_results();
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[1].at("status"), 400);
  EXPECT_EQ(results[1].at("body").as_string().size(), 159u);
}

TEST_F(CopilotTurns, AnUpstreamRejectionRebuildsTheProviderOnceStoppingTheFirstCli) {
  upstream_answers(answer(401, "Unauthorized", R"({"error":{"message":"bad credentials"}})"));
  const Exec run = exec("hello", "--print-session-logs");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("auth-classified stream-start failure; rebuilding provider from its sources"));
  EXPECT_THAT(run.err, HasSubstr("Copilot upstream rejected the credential"));
  EXPECT_THAT(run.err, HasSubstr("exec: turn failed: provider auth failed"));
  EXPECT_EQ(upstream_.requests().size(), 2u);
  // The discovery's CLI, the first provider's and the rebuilt provider's. The discovery's and the
  // rebuilt provider's are asked to stop; the first provider's is stopped in the background once
  // its kept conversation is torn down, which exec's exit may cut short. None outlives exec.
  const std::vector<int> started = cli_pids();
  ASSERT_EQ(started.size(), 3u);
  const std::vector<int> exited = cli_pids("exit");
  EXPECT_GE(exited.size(), 2u);
  EXPECT_NE(std::find(exited.begin(), exited.end(), started.front()), exited.end());
  EXPECT_NE(std::find(exited.begin(), exited.end(), started.back()), exited.end());
  for (int pid : started) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(CopilotTurns, ARateLimitedModelRequestWaitsItsRetryAfter) {
  upstream_answers(answer(429, "Too Many Requests", R"({"error":{"message":"slow down"}})", {"Retry-After: 12"}));
  const fs::path err = dir_ / "exec.err";
  const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY +
                                          " exec --model copilot/gpt-5 hello >/dev/null 2>" + quoted(err) + " & echo $!");
  const pid_t pid = static_cast<pid_t>(std::stoi(spawned.out));
  const bool waited = eventually([&] { return slurp(err).find("exec: retry wait") != std::string::npos; });
  ::kill(pid, SIGINT);
  int status = -1;
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waited) << slurp(err);
  EXPECT_THAT(slurp(err), HasSubstr("error_type=rate_limited attempt=1/"));
  EXPECT_THAT(slurp(err), HasSubstr("error=rate_limited: provider rate limited (retry after 12s)"));
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

TEST_F(CopilotTurns, ATurnRefusesACliSignedOutOrSignedInAsAnotherAccount) {
  struct Row {
    const char* login;
    const char* error;
  } rows[] = {
      {"null", "login required for profile copilot"},
      {"\"other\"", "copilot_selection_account_mismatch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.login);
    scenario("");
    start();
    // The models were listed for octo; the turn's CLI, started later, answers otherwise.
    scenario(std::string(R"(, "login": )") + row.login);
    ASSERT_THAT(curl("-X POST -d '{\"content\":\"hello\"}' " + url("/prompt")), HasSubstr("prompt_id"));
    std::string failure;
    ASSERT_TRUE(eventually([&] {
      const std::string history = curl(url("/history"));
      const auto at = history.find("\"outcome\":\"errored\"");
      if (at == std::string::npos) return false;
      failure = history.substr(at);
      return true;
    })) << curl(url("/history"));
    EXPECT_THAT(failure, HasSubstr(row.error));
    EXPECT_EQ(count("session.create"), 0u);
    EXPECT_TRUE(upstream_.requests().empty());
    stop();
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir())) stop_process(static_cast<pid_t>(r.pid));
  }
}

TEST_F(CopilotTurns, ADaemonSessionKeepsOneCliConversationUntilTheModelChangesAndRewindsIt) {
  start();
  auto prompt = [&](const std::string& text, std::size_t replies) {
    const std::string answer = curl("-X POST -d '{\"content\":\"" + text + "\"}' " + url("/prompt"));
    EXPECT_THAT(answer, HasSubstr("prompt_id"));
    EXPECT_TRUE(eventually([&] { return assistant_texts().size() == replies; })) << curl(url("/history"));
    return std::string(json::parse(answer).at("prompt_id").as_string());
  };
  // The turn sessions (the probes' offer no model), and the sessions each send went to.
  auto turn_sessions = [&] {
    std::vector<std::string> created, sent, truncated, deleted;
    std::size_t creates = 0;
    for (const json::object& event : events()) {
      if (event.at("event") != "recv") continue;
      const json::object& message = event.at("message").as_object();
      const json::value* method = message.if_contains("method");
      if (!method) continue;
      if (*method == "session.create" && message.at("params").as_object().contains("model")) ++creates;
      const json::value* id = message.contains("params") ? message.at("params").as_object().if_contains("sessionId") : nullptr;
      if (!id) continue;
      if (*method == "session.send") sent.push_back(std::string(id->as_string()));
      if (*method == "session.history.truncate") truncated.push_back(std::string(id->as_string()));
      if (*method == "session.delete") deleted.push_back(std::string(id->as_string()));
    }
    return std::make_tuple(creates, sent, truncated, deleted);
  };
  prompt("hello", 1);
  const std::string second = prompt("again", 2);
  EXPECT_EQ(upstream_.requests().size(), 2u);
  {
    auto [creates, sent, truncated, deleted] = turn_sessions();
    EXPECT_EQ(creates, 1u) << "the second prompt continues the first prompt's CLI session";
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), sent[0]), deleted.end());
  }
  // Another Copilot model retires that session and starts a new one.
  ASSERT_THAT(curl("-X POST -d '{\"model\":\"copilot/claude-sonnet-4\"}' " + url("/model")), Not(HasSubstr("error")));
  const std::string third = prompt("on another model", 3);
  {
    auto [creates, sent, truncated, deleted] = turn_sessions();
    EXPECT_EQ(creates, 2u);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[2], sent[0]);
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), sent[0]), deleted.end());
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), sent[2]), deleted.end());
  }
  const std::string fourth = prompt("go on", 4);
  // A rewind to the last prompt's boundary cuts the live session back and continues it.
  auto rewind_to = [&](const std::string& prompt_id, std::size_t replies) {
    const std::string rewound = curl("-X POST -d '{\"to_prompt_id\":\"" + prompt_id + "\",\"domains\":[\"conversation\"]}' " + url("/rewind"));
    ASSERT_THAT(rewound, HasSubstr("rewound_to"));
    ASSERT_TRUE(eventually([&] { return assistant_texts().size() == replies; })) << rewound;
  };
  rewind_to(fourth, 3);
  prompt("after the rewind", 4);
  {
    auto [creates, sent, truncated, deleted] = turn_sessions();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(truncated, std::vector<std::string>{sent[2]});
    EXPECT_EQ(sent[4], sent[2]);
    EXPECT_EQ(creates, 2u) << run_shell("grep -rh 'cannot take this turn' " + quoted(dir_.path())).out;
  }
  // The new conversation's first input has no checkpoint of its own: a rewind to it starts anew.
  rewind_to(third, 2);
  prompt("from the model switch again", 3);
  {
    auto [creates, sent, truncated, deleted] = turn_sessions();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(truncated.size(), 1u);
    EXPECT_EQ(creates, 3u);
    EXPECT_NE(sent[5], sent[2]);
  }
  const std::string logs = run_shell("grep -rh 'retiring its Copilot session\\|cannot take this turn' " + quoted(dir_.path())).out;
  EXPECT_THAT(logs, HasSubstr("the conversation moved to another model or configuration; retiring its Copilot session"));
  EXPECT_THAT(logs, HasSubstr("the rewind cannot be applied to the live session: no checkpoint maps the cut to "));
  stop();
}

TEST_F(CopilotTurns, ACancelledDaemonTurnAnswersEveryParkedCallWithTheCancellation) {
  // The model asks for three tools and the CLI parks two: the step waits for the third.
  scenario(R"(, "inferences": [["turn_start", "http", {"tools": [{"id": "A", "name": "shell_exec"}, {"id": "B", "name": "read_file"},)"
           R"( {"id": "C", "name": "read_file"}], "park": ["A", "B"]}]])");
  start();
  ASSERT_THAT(curl("-X POST -d '{\"content\":\"list the files\"}' " + url("/prompt")), HasSubstr("prompt_id"));
  // The step is running once its model request went out.
  ASSERT_TRUE(eventually([&] { return count("session.send") == 1 && http_results().size() == 1; }));
  bool cancelled = false;
  for (int i = 0; i < 250 && !cancelled; ++i) {
    const std::string answer = curl("-o /dev/null -w '%{http_code}' -X POST -d '{}' " + url("/turn/cancel"));
    cancelled = answer == "200" || answer == "202";
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(cancelled);
  auto answers = [&] {
    std::vector<std::string> out;
    for (const json::object& event : events())
      if (event.at("event") == "tool_result") out.push_back(std::string(event.at("toolCallId").as_string()) + " " + json::serialize(event.at("error")));
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return answers().size() == 2; })) << slurp(log());
  EXPECT_EQ(answers(), (std::vector<std::string>{R"(A "the host cancelled this tool call")", R"(B "the host cancelled this tool call")"}));
  stop();
}

TEST_F(CopilotTurns, CtrlCOfExecAnswersEveryParkedCallWithTheCancellation) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  scenario(R"(, "inferences": [["turn_start", "http", {"tools": [{"id": "A", "name": "shell_exec"}, {"id": "B", "name": "read_file"},)"
           R"( {"id": "C", "name": "read_file"}], "park": ["A", "B"]}]])");
  // The shell outlives the Ctrl-C (a handler, not an ignore, so exec still receives it).
  const std::string command = "trap : INT; cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY +
                              " exec --model copilot/gpt-5 'list the files'; echo EXIT:$?; sleep 60";
  TmuxSession tmux(TmuxOptions{{"/bin/sh", "-c", command}, 120, 20});
  // The step is running once its model request went out.
  ASSERT_TRUE(eventually([&] { return http_results().size() == 1; })) << tmux.screen();
  tmux.send_keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for(std::regex("EXIT:"), std::chrono::seconds(30))) << tmux.screen();
  std::vector<std::string> answers;
  for (const json::object& event : events())
    if (event.at("event") == "tool_result") answers.push_back(std::string(event.at("toolCallId").as_string()) + " " + json::serialize(event.at("error")));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{R"(A "the host cancelled this tool call")", R"(B "the host cancelled this tool call")"}))
      << slurp(log());
  for (int pid : cli_pids()) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace ow::e2e

// Tool and model-turn hooks inside a sub-agent's turn, against the real daemon
// (`ostrawind new --no-attach`) and `ostrawind exec` with the scripted provider: the parent runs
// on `tiny` and starts the `tester` sub-agent on `small`, whose turn runs `pushd sub`, then `pwd`,
// then exits. The hooks live in the user layer's `hooks.json` (or, for the approval row, the
// project's); recorders append the event, the agent directory, the model and standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "cli_session.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string tool_call(std::string_view matcher, std::string_view id, std::string_view name, std::string_view input,
                      int count = 1) {
  return "        - {matcher: " + std::string(matcher) + ", count: " + std::to_string(count) +
         ", response: {tool_use: {calls: [{id: " + std::string(id) + ", name: " + std::string(name) +
         ", input: " + std::string(input) + "}]}}}\n";
}

// The sub-agent's turn: into sub/ (its working-directory stack), where it is, then out.
const std::string kSubagentTurn = tool_call("{model: small}", "r1", "pushd", R"({path: sub})") +
                                  tool_call("{model: small}", "r2", "shell_exec", R"({command: pwd})") +
                                  tool_call("{model: small}", "x1", "exit_tool", "{success: true, summary: scouted}");

// The parent starts the sub-agent and waits for its result.
const std::string kParentWaits =
    tool_call(R"({exact: "delegate"})", "s1", "subagent",
              R"({subagent_type: tester, prompt: "Look around.", name: scout})") +
    tool_call("{model: tiny}", "b1", "job_block", R"({job_id: "tester:scout", wait_seconds: 30, timeout_seconds: 60})");

std::string entry(std::string_view name, std::string_view event, std::string_view command, std::string_view matcher = {}) {
  json::object o{{"name", name}, {"event", event}, {"handler", json::object{{"bash", command}}}};
  if (!matcher.empty()) o["matcher"] = matcher;
  return json::serialize(o);
}

std::string hooks_file(const std::vector<std::string>& entries) {
  std::string file = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) file += (i ? ",\n" : "") + entries[i];
  return file + "]\n";
}

// One line per run, written at once: event, agent directory, model, the input document.
std::string recorder(std::string_view event, const fs::path& record) {
  return entry("rec-" + std::string(event), event,
               R"x(printf '%s\t%s\t%s\t%s\n' "$OSTRAWIND_HOOK_EVENT" "$OSTRAWIND_AGENT_CWD" "$OSTRAWIND_MODEL_NAME" )x"
               R"x("$(cat)" >> )x" + quoted(record));
}

struct Recorded {
  std::string event, cwd, model;
  json::object input;
};

struct Reply {
  int status = 0;
  std::string body;
};

struct Session {
  std::string id, token;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

class SubagentHooks : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1") == 0, "git");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    fs::create_directories(project() / "sub");
    rules(kSubagentTurn + kParentWaits);
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: pushd}, {tool: subagent}, {tool: job_block}]\n");
    spit(project() / ".ostrawind/subagents/tester.md",
         "---\nname: tester\ndescription: Looks around.\nostrawind:\n  tools: [shell_exec, pushd]\n  model: small\n---\n"
         "Look at what the task names.\n");
  }
  void TearDown() override {
    stop_all();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void stop_all() const {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
  }
  void rules(const std::string& rules) const {
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
                         "{ignore: {text: \"Done.\"}}"));
  }
  void global_hooks(const std::vector<std::string>& entries) const {
    spit(dir_ / "xdg/config/ostrawind/hooks.json", hooks_file(entries));
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path record() const { return dir_ / "record.txt"; }
  std::string real_project() const { return fs::canonical(project()).string(); }

  Session start() const {
    Session s;
    const auto started = CliSession::start(project(), sessions_dir());
    if (!started) {
      ADD_FAILURE() << started.error();
      return s;
    }
    s.id = started->id;
    s.port = started->port;
    s.token = started->token;
    s.pid = static_cast<pid_t>(
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(s.id)).value().pid);
    return s;
  }
  Reply request(const Session& s, const std::string& method, const std::string& path,
                const std::string& body = {}) const {
    const HttpReply reply = CliSession{s.id, s.port, s.token}.request(
        dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {reply.status, reply.body};
  }
  void stream(const Session& s, const fs::path& file, int seconds = 90) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + s.token +
              "' http://127.0.0.1:" + std::to_string(s.port) + "/events > " + quoted(file) + " 2>/dev/null &");
  }
  fs::path session_dir(const Session& s) const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(s.id));
  }
  std::string log(const Session& s) const { return slurp_or_empty(session_dir(s) / "log.jsonl"); }
  bool turn_in_flight(const Session& s) const {
    const Reply state = request(s, "GET", "/state");
    if (state.status != 200) return true;
    const auto* in_flight = json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  // A prompt whose turn ended with one more "Done." in the parent's log.
  void converse(const Session& s, const std::string& content) const {
    const std::string needle = "\"text\":\"Done.\"";
    const std::size_t before = count_of(log(s), needle);
    core::PromptRequest body;
    body.content = content;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202) << content;
    ASSERT_TRUE(eventually([&] { return count_of(log(s), needle) > before; })) << content << "\n" << log(s);
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(s); })) << content;
  }
  CommandResult exec(const std::string& prompt) const {
    return run_shell("cd " + quoted(project()) + " && timeout 120 " + OW_BINARY + " exec " +
                     e2e::quoted(fs::path(prompt)) + " </dev/null 2>&1");
  }
  // The one session directory under the data path (an exec run's).
  fs::path only_session_dir() const {
    const CommandResult found = run_shell("find " + quoted(dir_ / "data") + " -name log.jsonl -printf '%h\\n'");
    const std::vector<std::string> dirs = lines_of(found.out);
    EXPECT_EQ(dirs.size(), 1u) << found.out;
    return dirs.empty() ? fs::path() : fs::path(dirs.front());
  }

  std::vector<Recorded> recorded() const {
    std::vector<Recorded> out;
    for (const std::string& line : lines_of(slurp_or_empty(record()))) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (int i = 0; i < 3; ++i) {
        const auto tab = line.find('\t', start);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
      }
      if (fields.size() != 3) continue;
      out.push_back({fields[0], fields[1], fields[2], json::parse(line.substr(start)).as_object()});
    }
    return out;
  }
  // The recorded run of `event` for the call `call_id`.
  std::optional<Recorded> for_call(std::string_view event, std::string_view call_id) const {
    for (const Recorded& r : recorded())
      if (r.event == event && r.input.contains("call_id") && r.input.at("call_id").as_string() == call_id) return r;
    return std::nullopt;
  }

  mutable int bodies_ = 0;
};

TEST_F(SubagentHooks, ASubagentsHooksSeeItsOwnDirectoryModelAndPromptWhileTheParentsKeepTheirs) {
  std::vector<std::string> entries;
  for (const char* event : {"pre_model_turn", "pre_tool_use", "post_tool_use", "post_model_turn"})
    entries.push_back(recorder(event, record()));
  global_hooks(entries);
  const Session s = start();
  stream(s, dir_ / "events.txt");
  converse(s, "delegate");
  ASSERT_TRUE(eventually([&] { return for_call("post_tool_use", "r2").has_value(); })) << slurp_or_empty(record());

  const std::optional<Recorded> spawn = for_call("pre_tool_use", "s1");
  ASSERT_TRUE(spawn) << slurp_or_empty(record());
  const std::string parent_prompt(spawn->input.at("prompt_id").as_string());
  const std::optional<Recorded> into = for_call("pre_tool_use", "r1");
  const std::optional<Recorded> where = for_call("pre_tool_use", "r2");
  ASSERT_TRUE(into && where) << slurp_or_empty(record());
  const std::string sub_prompt(into->input.at("prompt_id").as_string());
  EXPECT_NE(sub_prompt, parent_prompt);
  EXPECT_EQ(where->input.at("prompt_id").as_string(), sub_prompt);
  EXPECT_EQ(json::serialize(where->input),
            R"({"event":"pre_tool_use","matcher_subject":"shell_exec","prompt_id":")" + sub_prompt +
                R"(","tool_name":"shell_exec","call_id":"r2","input":{"command":"pwd"}})");

  struct Row {
    std::string what, event, call_id, cwd, model;
  };
  const std::vector<Row> rows = {
      {"the sub-agent before its cd", "pre_tool_use", "r1", real_project(), "small"},
      {"the sub-agent after its cd", "pre_tool_use", "r2", real_project() + "/sub", "small"},
      {"the sub-agent's finished pwd", "post_tool_use", "r2", real_project() + "/sub", "small"},
      {"the parent's spawn", "pre_tool_use", "s1", real_project(), "tiny"},
      {"the parent's wait, beside the sub-agent", "pre_tool_use", "b1", real_project(), "tiny"},
  };
  for (const Row& row : rows) {
    const std::optional<Recorded> r = for_call(row.event, row.call_id);
    ASSERT_TRUE(r) << row.what << "\n" << slurp_or_empty(record());
    EXPECT_EQ(r->cwd, row.cwd) << row.what;
    EXPECT_EQ(r->model, row.model) << row.what;
  }

  // Model turns: the sub-agent's under its prompt with its model; the parent's last one, after
  // the wait, still in the project with the main model.
  std::vector<Recorded> sub_turns, parent_turns;
  for (const Recorded& r : recorded()) {
    if (r.event != "pre_model_turn" && r.event != "post_model_turn") continue;
    (r.input.at("prompt_id").as_string() == sub_prompt ? sub_turns : parent_turns).push_back(r);
  }
  ASSERT_GE(sub_turns.size(), 4u) << slurp_or_empty(record());
  for (const Recorded& r : sub_turns) EXPECT_EQ(r.model, "small") << r.event;
  EXPECT_EQ(sub_turns.front().event, "pre_model_turn");
  EXPECT_EQ(sub_turns.front().cwd, real_project());
  ASSERT_FALSE(parent_turns.empty());
  EXPECT_EQ(parent_turns.back().cwd, real_project());
  EXPECT_EQ(parent_turns.back().model, "tiny");
  for (const Recorded& r : parent_turns) EXPECT_EQ(r.input.at("prompt_id").as_string(), parent_prompt);

  // The sub-agent's hook_fired events carry its handle.
  std::string handle;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string seen = slurp_or_empty(dir_ / "events.txt");
    if (!std::regex_search(seen, m, std::regex(R"re("type":"hook_fired".*"subagent_handle":"([^"]+)")re"))) return false;
    handle = m[1];
    return true;
  })) << slurp_or_empty(dir_ / "events.txt");
  std::size_t fired_with_handle = 0;
  for (const std::string& line : lines_of(slurp_or_empty(dir_ / "events.txt"))) {
    if (line.find("\"hook_fired\"") == std::string::npos) continue;
    if (line.find("\"subagent_handle\":\"" + handle + "\"") != std::string::npos) ++fired_with_handle;
  }
  // Three model turns and two tool calls of the sub-agent ran an awaited hook.
  EXPECT_GE(fired_with_handle, 5u) << slurp_or_empty(dir_ / "events.txt");
}

// A denial refuses the sub-agent's call and it goes on to its exit; an error before its model
// turn fails the sub-agent, the parent gets the failure and its own turn goes on. Through the
// daemon and through `exec`.
TEST_F(SubagentHooks, VerdictsInsideASubagentTakeEffectInTheDaemonAndInExec) {
  const std::string deny = entry("no-shell", "pre_tool_use",
                                 R"(echo '{"outcome":"deny","reason":"not in sub-agents"}')", "shell_exec");
  const std::string error = entry("no-small", "pre_model_turn",
                                  R"(if [ "$OSTRAWIND_MODEL_NAME" = small ]; then )"
                                  R"(echo '{"outcome":"error","message":"no"}'; fi)");
  struct Row {
    std::string what;
    bool through_exec;
    bool denied;   // else the error row
  };
  const Row rows[] = {
      {"a denial in the daemon", false, true},
      {"a denial in exec", true, true},
      {"an error in the daemon", false, false},
      {"an error in exec", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stop_all();
    fs::remove_all(dir_ / "data");
    fs::remove(record());
    fs::remove(dir_ / "mode.txt");
    // Every model turn's hook, the parent's and the sub-agent's, tells whether anyone is there.
    const std::string mode = entry("mode", "post_model_turn",
                                   R"(echo "$OSTRAWIND_MODEL_NAME $OSTRAWIND_NON_INTERACTIVE" >> )" +
                                       quoted(dir_ / "mode.txt"));
    global_hooks({row.denied ? deny : error, recorder("post_tool_use_failure", record()), mode});
    fs::path session;
    if (row.through_exec) {
      const CommandResult run = exec("delegate");
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "Done.\n");
      session = only_session_dir();
    } else {
      const Session s = start();
      converse(s, "delegate");
      session = session_dir(s);
    }
    const std::string expected_mode = row.through_exec ? "true" : "false";
    ASSERT_TRUE(eventually([&] { return slurp_or_empty(dir_ / "mode.txt").find("tiny ") != std::string::npos; }));
    for (const std::string& line : lines_of(slurp_or_empty(dir_ / "mode.txt")))
      EXPECT_TRUE(line == "tiny " + expected_mode || line == "small " + expected_mode) << line;
    if (row.denied) {
      ASSERT_TRUE(eventually([&] { return slurp_or_empty(dir_ / "mode.txt").find("small ") != std::string::npos; }));
    }
    const std::string parent = slurp_or_empty(session / "log.jsonl");
    const std::string own = slurp_or_empty(session / "subagent-tester_scout.jsonl");
    ASSERT_TRUE(eventually([&] { return slurp_or_empty(session / "log.jsonl").find("\"subagent_complete\"") !=
                                        std::string::npos; }))
        << parent;
    const std::string completed = slurp_or_empty(session / "log.jsonl");
    const std::string completion = completed.substr(completed.find("\"subagent_complete\""));
    if (row.denied) {
      // The shell call is refused with the reason, in the sub-agent's own log; its exit still ran.
      EXPECT_EQ(count_of(own, "not in sub-agents"), 1u) << own;
      EXPECT_NE(own.find("\"x1\""), std::string::npos) << own;
      EXPECT_NE(completion.find("success: true"), std::string::npos) << completion;
      ASSERT_TRUE(eventually([&] { return for_call("post_tool_use_failure", "r2").has_value(); }))
          << slurp_or_empty(record());
      EXPECT_EQ(json::serialize(for_call("post_tool_use_failure", "r2")->input.at("failure")),
                R"({"kind":"hook_denied","reason":"not in sub-agents","blocked_by_hook":"no-shell"})");
      EXPECT_FALSE(for_call("post_tool_use_failure", "r1").has_value()) << "pushd is not matched";
      EXPECT_EQ(for_call("post_tool_use_failure", "r2")->model, "small");
    } else {
      EXPECT_NE(completion.find("pre_model_turn hook error: no"), std::string::npos) << completion;
      EXPECT_EQ(own.find("\"r1\""), std::string::npos) << "the sub-agent's model was never asked\n" << own;
      // The parent's own turn went on to its answer.
      EXPECT_NE(completed.find("\"text\":\"Done.\""), std::string::npos) << completed;
    }
  }
}

// An unapproved project file stays out of sub-agents as it stays out of the main session; the
// approval swaps the session's dispatcher and the next sub-agent's call is denied.
TEST_F(SubagentHooks, AProjectFileReachesSubagentsOnlyOnceApproved) {
  rules(tool_call("{model: small}", "r1", "shell_exec", R"({command: "printf %s-%s fir st"})") +
        tool_call("{model: small}", "x1", "exit_tool", "{success: true, summary: one}") +
        tool_call("{model: small}", "r2", "shell_exec", R"({command: "printf %s-%s sec ond"})") +
        tool_call("{model: small}", "x2", "exit_tool", "{success: true, summary: two}") +
        tool_call(R"({exact: "delegate one"})", "s1", "subagent",
                  R"({subagent_type: tester, prompt: "First.", name: one})") +
        tool_call(R"({exact: "delegate two"})", "s2", "subagent",
                  R"({subagent_type: tester, prompt: "Second.", name: two})"));
  spit(project() / ".ostrawind" / "hooks.json",
       hooks_file({entry("no-shell", "pre_tool_use", R"(echo '{"outcome":"deny","reason":"not in sub-agents"}')",
                         "shell_exec")}));
  const Session s = start();
  stream(s, dir_ / "events.txt");
  std::string question;
  ASSERT_TRUE(eventually([&] {
    std::smatch m;
    const std::string seen = slurp_or_empty(dir_ / "events.txt");
    if (!std::regex_search(seen, m, std::regex(R"re("interrogative_id":"([0-9a-f-]+)","question":"Run the hooks)re")))
      return false;
    question = m[1];
    return true;
  })) << slurp_or_empty(dir_ / "events.txt");

  const fs::path first = session_dir(s) / "subagent-tester_one.jsonl";
  converse(s, "delegate one");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(first).find("\"x1\"") != std::string::npos; })) << slurp_or_empty(first);
  EXPECT_NE(slurp_or_empty(first).find("fir-st"), std::string::npos) << slurp_or_empty(first);
  EXPECT_EQ(slurp_or_empty(first).find("not in sub-agents"), std::string::npos);

  const Reply answered = request(s, "POST", "/interrogative/" + question + "/respond",
                                 R"({"kind":"confirmation_answer","confirmed":true})");
  ASSERT_EQ(answered.status / 100, 2) << answered.body;
  ASSERT_TRUE(eventually([&] { return run_shell("find " + quoted(dir_ / "xdg/config/ostrawind/projects") +
                                                " -name launch-approvals.json 2>/dev/null").out.size() > 0; }));

  const fs::path second = session_dir(s) / "subagent-tester_two.jsonl";
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(s); }));
  converse(s, "delegate two");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(second).find("\"x2\"") != std::string::npos; }))
      << slurp_or_empty(second);
  EXPECT_NE(slurp_or_empty(second).find("not in sub-agents"), std::string::npos) << slurp_or_empty(second);
  EXPECT_EQ(slurp_or_empty(second).find("sec-ond"), std::string::npos) << slurp_or_empty(second);
}

}  // namespace
}  // namespace ow::e2e

// A context clear and a shell reset against the real daemon: `ostrawind new --no-attach` in a
// git project with the scripted provider configured in the user layer, POST /clear and
// POST /reset-shell over curl, GET /events followed by a python3 reader, and `/clear` and
// `/reset-shell` typed into the real interface in tmux. Turns that must still be running while
// the test acts wait for a gate file the test creates, so nothing depends on machine speed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// The parent runs on `tiny`, the sub-agent on `small`; the sub-agent's rule comes first. "$$"
// is the configuration's escape of "$".
const std::string kRules =
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: q1, name: shell_exec, input: "
    "{command: \"echo $$$$ > sub.pid; exec sleep 600\"}}]}}}\n"
    "        - {matcher: {exact: \"alpha\"}, count: 1, response: {text: \"first answer\"}}\n"
    "        - {matcher: {exact: \"beta\"}, count: 1, response: {text: \"second answer\"}}\n"
    "        - {matcher: {exact: \"gate turn\"}, count: 1, response: {tool_use: {calls: [{id: c-g, name: shell_exec, "
    "input: {command: \"while [ ! -e turn-gate ]; do sleep 0.05; done\"}}]}}}\n"
    "        - {matcher: {exact: \"background job\"}, count: 1, response: {tool_use: {calls: [{id: c-b, name: "
    "shell_exec, input: {command: \"echo bg-done\", background: true}}]}}}\n"
    "        - {matcher: {exact: \"shape the shell\"}, count: 1, response: {tool_use: {calls: [{id: c-s, name: "
    "shell_exec, input: {command: \"export Z=1; alias zz='echo aliased'; zf() { echo func; }\"}}]}}}\n"
    "        - {matcher: {exact: \"read the shell\"}, count: 1, response: {tool_use: {calls: [{id: c-r, name: "
    "shell_exec, input: {command: \"echo Z=$${Z-unset} K=$${OW_E2E_KEEP-unset}\"}}]}}}\n"
    "        - {matcher: {exact: \"read the shell again\"}, count: 1, response: {tool_use: {calls: [{id: c-r2, name: "
    "shell_exec, input: {command: \"echo Z=$${Z-unset} K=$${OW_E2E_KEEP-unset}; type -t zz || echo no-alias; type -t "
    "zf || echo no-function\"}}]}}}\n"
    "        - {matcher: {exact: \"start a sub-agent\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: "
    "subagent, input: {subagent_type: runner, prompt: \"Run the long command.\", name: scout}}]}}}\n"
    "        - {matcher: {exact: \"wait for it\"}, count: 1, response: {tool_use: {calls: [{id: w1, name: shell_exec, "
    "input: {command: \"for i in $$(seq 300); do [ -s sub.pid ] && break; sleep 0.1; done; echo waited\"}}]}}}\n"
    "        - {matcher: {history_contains: \"bg-done\"}, count: 1, response: {text: \"job started\"}}\n"
    // Last: any request that still holds the first prompt.
    "        - {matcher: {history_contains: \"alpha\"}, response: {text: \"STILL SEES ALPHA\"}}\n";

std::string config_with(std::string_view extra = {}) {
  return scripted_config(kRules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n" +
                             std::string(extra),
                         "{ignore: {text: \"Done.\"}}");
}

struct Reply {
  int status = 0;
  std::string body;
};

class ContextClear : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1 && python3 --version >/dev/null 2>&1") == 0,
                         "git and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    // The scripted provider comes from the user's configuration, as a user sets one up.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", config_with());
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: subagent}, {tool: job_cancel}]\n");
    spit(project() / ".ostrawind/subagents/runner.md",
         "---\nname: runner\ndescription: Runs commands.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\n"
         "Run what the task names.\n");
    run_shell("cd " + quoted(project()) + " && git init -q . && git -c user.email=t@t -c user.name=t commit -q "
              "--allow-empty -m init");
  }
  void TearDown() override {
    tmux_.reset();
    if (reader_ > 0) {
      ::kill(reader_, SIGTERM);
      reader_ = 0;
    }
    const std::string pid_text = fs::exists(project() / "sub.pid") ? slurp(project() / "sub.pid") : "";
    if (!pid_text.empty()) ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  // `new --no-attach` in the project, with one variable in the daemon's start-up environment.
  void start() {
    auto session = CliSession::start(project(), sessions_dir(), "OW_E2E_KEEP=kept");
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  Reply prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    return request("POST", "/prompt", rl::to_json(body));
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return false;
    const boost::json::object body = boost::json::parse(state.body).as_object();
    const auto* in_flight = body.if_contains("turn_in_flight");   // left out when false
    return in_flight && in_flight->as_bool();
  }
  // A prompt answered with `text` and its turn over.
  void converse(const std::string& content, std::string_view text) const {
    ASSERT_EQ(prompt(content).status, 202);
    ASSERT_TRUE(log_holds("\"text\":\"" + std::string(text) + "\"")) << slurp(log_path());
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  }

  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  fs::path log_path() const { return session_dir() / "log.jsonl"; }
  std::vector<boost::json::object> logged_messages() const {
    std::vector<boost::json::object> out;
    if (!fs::exists(log_path())) return out;
    for (const std::string& line : lines_of(slurp(log_path()))) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.push_back(message->as_object());
    }
    return out;
  }
  std::vector<std::string> logged_kinds() const {
    std::vector<std::string> out;
    for (const boost::json::object& m : logged_messages()) out.emplace_back(m.at("type").as_string());
    return out;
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
  void open_gate(std::string_view name) const { spit(project() / std::string(name), ""); }
  // A sub-agent job left running its `sleep 600` once the parent's turns are over.
  void start_subagent() const {
    converse("start a sub-agent", "Done.");
    ASSERT_EQ(prompt("wait for it").status, 202);
    ASSERT_TRUE(log_holds("waited")) << slurp(log_path());
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
    ASSERT_FALSE(slurp_or_empty(project() / "sub.pid").empty()) << "the sub-agent never ran its command";
  }

  // GET /events through the python3 reader, one `data:` body a line in events-file; returns
  // once the stream's head arrived, so every later event is seen.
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
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }
  // The event types seen so far, in order.
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp_or_empty(events_file()))) {
      if (line == "OPEN") continue;
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto* event = v.as_object().if_contains("event");
      const auto* type = event && event->is_object() ? event->as_object().if_contains("type") : nullptr;
      if (type && type->is_string()) out.emplace_back(type->as_string());
    }
    return out;
  }
  std::vector<std::string> event_lines(std::string_view type) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp_or_empty(events_file())))
      if (line.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(line);
    return out;
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  pid_t reader_ = 0;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(ContextClear, AClearAppendsTheFencepostAndTheNextRequestStartsAfterIt) {
  start();
  converse("alpha", "first answer");
  converse("beta", "second answer");
  // A completion held back by the switch waits in the queue.
  ASSERT_EQ(request("POST", "/notification-autodrain", R"({"enabled":false})").status, 200);
  converse("background job", "job started");
  const fs::path queue = session_dir() / "log.jsonl.notifications";
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(queue).find("bg-done") != std::string::npos; })) << slurp_or_empty(queue);
  const std::string cursor(boost::json::parse(request("GET", "/sync").body).at("cursor").as_string());
  follow_events();

  const Reply cleared = request("POST", "/clear");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "");

  const std::vector<boost::json::object> messages = logged_messages();
  ASSERT_GE(messages.size(), 2u);
  const boost::json::object& fencepost = messages[messages.size() - 2];
  EXPECT_EQ(fencepost.at("type").as_string(), "context_cleared") << slurp(log_path());
  EXPECT_EQ(fencepost.at("facet").as_string(), "execute");
  const boost::json::object& reminder = messages.back();
  EXPECT_EQ(reminder.at("type").as_string(), "system_reminder");
  EXPECT_NE(boost::json::serialize(reminder).find("post_context_cleared"), std::string::npos)
      << boost::json::serialize(reminder);
  EXPECT_EQ(slurp_or_empty(queue), "[]") << "the queued notification outlived the clear";

  // The context_cleared event, then the reminder's.
  ASSERT_TRUE(eventually([&] {
    const auto types = event_types();
    return std::find(types.begin(), types.end(), "system_reminder") != types.end();
  })) << slurp_or_empty(events_file());
  const std::vector<std::string> types = event_types();
  const auto clear_event = std::find(types.begin(), types.end(), "context_cleared");
  ASSERT_NE(clear_event, types.end()) << slurp_or_empty(events_file());
  EXPECT_NE(std::find(clear_event, types.end(), "system_reminder"), types.end())
      << "the reminder's event came before the clear's: " << slurp_or_empty(events_file());

  // One history_rewritten record with reason "clear" for sync clients.
  const std::string sync = run_shell("curl -s -N --max-time 3 --http1.1 -H 'Authorization: Bearer " + token_ +
                                     "' 'http://127.0.0.1:" + std::to_string(port_) + "/events?after=" + cursor + "'")
                               .out;
  std::size_t rewritten = 0;
  for (std::size_t at = sync.find("\"history_rewritten\""); at != std::string::npos;
       at = sync.find("\"history_rewritten\"", at + 1))
    ++rewritten;
  EXPECT_EQ(rewritten, 1u) << sync;
  EXPECT_NE(sync.find(R"("reason":"clear")"), std::string::npos) << sync;

  // The next request holds nothing from before the fencepost.
  converse("gamma", "Done.");
  EXPECT_EQ(slurp(log_path()).find("STILL SEES ALPHA"), std::string::npos);
}

TEST_F(ContextClear, AClearDuringATurnIsRefusedAndTheTurnGoesOn) {
  start();
  ASSERT_EQ(prompt("gate turn").status, 202);
  ASSERT_TRUE(log_holds("turn-gate")) << "the turn never reached its shell call";
  const std::size_t before = logged_kinds().size();
  const Reply refused = request("POST", "/clear");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"code":"turn_in_flight","message":"a turn is already in flight for this session"})");
  const Reply reset = request("POST", "/reset-shell");
  EXPECT_EQ(reset.status, 409);
  EXPECT_EQ(reset.body, R"({"code":"turn_in_flight","message":"a turn is already in flight for this session"})");
  const std::vector<std::string> kinds = logged_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "context_cleared"), 0);
  EXPECT_GE(kinds.size(), before);
  open_gate("turn-gate");
  ASSERT_TRUE(log_holds("\"text\":\"Done.\""));
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  EXPECT_EQ(request("POST", "/clear").status, 200) << "the refused clear kept the slot";
}

TEST_F(ContextClear, ADisabledClearIsForbiddenEvenWhileATurnRuns) {
  spit(dir_ / "xdg/config/ostrawind/config.yaml", config_with() + "daemon: {disable_context_clear: true}\n");
  start();
  const Reply idle = request("POST", "/clear");
  EXPECT_EQ(idle.status, 403);
  EXPECT_EQ(idle.body, R"({"code":"context_clear_disabled","message":"context clearing is disabled by configuration"})");
  ASSERT_EQ(prompt("gate turn").status, 202);
  ASSERT_TRUE(log_holds("turn-gate"));
  EXPECT_EQ(request("POST", "/clear").status, 403);
  open_gate("turn-gate");
  ASSERT_TRUE(log_holds("\"text\":\"Done.\""));
  const std::vector<std::string> kinds = logged_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "context_cleared"), 0);
}

TEST_F(ContextClear, ARunningSubagentIsCancelledBeforeTheFencepost) {
  start();
  start_subagent();
  follow_events();

  // A prompt sent while the clear waits for the sub-agent is queued behind it.
  const fs::path out = dir_ / "clear-answer";
  run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ + "' -o " + quoted(out) +
            " -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/clear > " + quoted(dir_ / "clear-status") +
            " 2>&1 &");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(dir_ / "clear-status") == "200"; })) << slurp_or_empty(out);
  // The event reader writes what it reads a moment later.
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> seen = event_types();
    return std::find(seen.begin(), seen.end(), "context_cleared") != seen.end();
  })) << slurp_or_empty(events_file());
  const std::vector<std::string> types = event_types();
  const auto cancelled = std::find(types.begin(), types.end(), "job_cancelled");
  const auto cleared = std::find(types.begin(), types.end(), "context_cleared");
  ASSERT_NE(cleared, types.end()) << slurp_or_empty(events_file());
  ASSERT_NE(cancelled, types.end()) << slurp_or_empty(events_file());
  EXPECT_LT(cancelled, cleared) << "the sub-agent was cancelled after the fencepost";
  const std::string job = request("GET", "/jobs/window").body;
  EXPECT_NE(job.find("cancelled"), std::string::npos) << job;
}

TEST_F(ContextClear, APromptSentDuringTheClearRunsAfterItOnTheFreshContext) {
  start();
  start_subagent();
  const fs::path status = dir_ / "clear-status";
  run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ + "' -o /dev/null -w '%{http_code}' " +
            "http://127.0.0.1:" + std::to_string(port_) + "/clear > " + quoted(status) + " 2>&1 &");
  // The clear holds the slot while it waits for the sub-agent; a prompt sent before the clear
  // arrived would run first and the clear would be refused. (A clear that is over before the
  // slot is seen held leaves the prompt nothing to queue behind; the order below still holds.)
  ASSERT_TRUE(eventually([&] { return turn_in_flight() || !slurp_or_empty(status).empty(); }));
  const Reply queued = prompt("gamma");
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(status) == "200"; })) << slurp_or_empty(status);
  ASSERT_TRUE(log_holds("\"content\":\"gamma\""));
  ASSERT_TRUE(log_holds("\"text\":\"Done.\""));
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  const std::vector<std::string> kinds = logged_kinds();
  const auto fencepost = std::find(kinds.begin(), kinds.end(), "context_cleared");
  ASSERT_NE(fencepost, kinds.end());
  const std::string log = slurp(log_path());
  EXPECT_LT(log.find("\"context_cleared\""), log.find("\"content\":\"gamma\"")) << "the prompt ran before the clear";
}

TEST_F(ContextClear, AShellResetRestoresTheStartupShell) {
  start();
  converse("shape the shell", "Done.");
  converse("read the shell", "Done.");
  ASSERT_TRUE(log_holds("Z=1 K=kept\\n")) << slurp(log_path());
  follow_events();
  const std::size_t kinds_before = logged_kinds().size();

  const Reply reset = request("POST", "/reset-shell");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "");
  EXPECT_EQ(logged_kinds().size(), kinds_before) << "the reset was written to the conversation";
  ASSERT_TRUE(eventually([&] { return !event_lines("session_state_changed").empty(); }));
  const std::vector<std::string> changed = event_lines("session_state_changed");
  ASSERT_EQ(changed.size(), 1u) << slurp_or_empty(events_file());
  EXPECT_NE(changed[0].find(R"("domains":["env"])"), std::string::npos) << changed[0];

  converse("read the shell again", "Done.");
  EXPECT_TRUE(log_holds("Z=unset K=kept\\nno-alias\\nno-function")) << slurp(log_path());
}

// ---- the interface ----------------------------------------------------------------------------

class ContextClearTmux : public ContextClear {
 protected:
  void SetUp() override {
    ContextClear::SetUp();
    if (IsSkipped()) return;
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  }
  void attach() {
    tmux_.reset();
    const std::string script =
        "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 15s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  void type_command(std::string_view command) const {
    tmux_->send_literal(command);
    tmux_->send_keys({"Enter"});
  }
};

TEST_F(ContextClearTmux, SlashCommandsClearTheContextAndResetTheShell) {
  start();
  converse("alpha", "first answer");
  attach();
  ASSERT_TRUE(shows("first answer"));
  type_command("/clear");
  EXPECT_TRUE(shows("CONTEXT CLEARED BY USER")) << tmux_->screen();
  EXPECT_TRUE(eventually([&] {
    const auto kinds = logged_kinds();
    return std::count(kinds.begin(), kinds.end(), "context_cleared") == 1;
  }));
  EXPECT_EQ(tmux_->screen().find("Context clear failed"), std::string::npos) << tmux_->screen();

  type_command("/reset-shell");
  EXPECT_TRUE(shows("Shell environment reset")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Shell environment reset failed"), std::string::npos) << tmux_->screen();

  // The interface itself refuses the command while it shows a turn of its own running; a shared
  // shell command another client runs holds the slot without the interface knowing, so the
  // daemon's refusal is what the interface shows.
  spit(dir_ / "shared-body",
       rl::to_json(core::LocalShellRequest{"while [ ! -e shell-gate ]; do sleep 0.05; done", true}));
  run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ +
            "' -H 'Content-Type: application/json' --data-binary @" + quoted(dir_ / "shared-body") +
            " -o /dev/null http://127.0.0.1:" + std::to_string(port_) + "/local-shell >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return turn_in_flight(); })) << "the shared command never took the slot";
  type_command("/reset-shell");
  EXPECT_TRUE(shows("Shell environment reset failed: a turn is already in flight for this session")) << tmux_->screen();
  open_gate("shell-gate");
  EXPECT_TRUE(eventually([&] { return !turn_in_flight(); }));
}

}  // namespace
}  // namespace ow::e2e

// Local shell commands against the real daemon: `ostrawind new --no-attach` with the scripted
// provider configured in the user layer, POST /local-shell over curl, and `!cmd` / `!!cmd` typed
// into the real interface in tmux. Turns and commands that must still be running while the test
// acts wait for a gate file the test creates, so nothing depends on how fast the machine is.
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

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"gate turn\"}, count: 1, response: {tool_use: {calls: [{id: c-g, name: shell_exec, "
    "input: {command: \"while [ ! -e turn-gate ]; do sleep 0.05; done\"}}]}}}\n"
    "        - {matcher: {exact: \"where am I\"}, count: 1, response: {tool_use: {calls: [{id: c-w, name: shell_exec, "
    "input: {command: \"pwd; echo A=[$$A]\"}}]}}}\n"
    "        - {matcher: {history_contains: xxxx}, count: 1, response: {text: \"saw the output\"}}\n"
    "        - {matcher: {history_contains: \"Do not react to this output\"}, count: 1, "
    "response: {text: \"saw the reminder\"}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

struct Reply {
  int status = 0;
  std::string body;
  boost::json::object json() const { return boost::json::parse(body).as_object(); }
};

class LocalShell : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    // The scripted provider comes from the user's configuration, as a user sets one up.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow:\n  - tool: shell_exec\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  // `new --no-attach` in the project; its session id, port and bearer token.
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
  Reply shell(const std::string& command, bool shared) const {
    return request("POST", "/local-shell", rl::to_json(core::LocalShellRequest{command, shared}));
  }
  core::LocalShellResponse answer(const std::string& command, bool shared) const {
    const Reply reply = shell(command, shared);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = rl::try_from_json<core::LocalShellResponse>(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : core::LocalShellResponse{};
  }
  Reply prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    return request("POST", "/prompt", rl::to_json(body));
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return false;
    const boost::json::object body = state.json();
    const auto* in_flight = body.if_contains("turn_in_flight");   // left out when false
    return in_flight && in_flight->as_bool();
  }

  fs::path log_path() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) / "log.jsonl";
  }
  // The type of every message the session's log holds, in order.
  std::vector<std::string> logged_kinds() const {
    std::vector<std::string> out;
    if (!fs::exists(log_path())) return out;
    for (const std::string& line : lines_of(slurp(log_path()))) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.emplace_back(message->as_object().at("type").as_string());
    }
    return out;
  }
  std::size_t logged(std::string_view kind) const {
    const auto kinds = logged_kinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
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

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(LocalShell, RefusalsNameTheirReasonInBothModes) {
  start();
  struct Row {
    std::string command;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"   ", R"({"code":"empty_command","message":"command must be non-empty"})"},
      {"sleep 1 &", R"({"code":"backgrounding_ampersand","message":"Shell backgrounding with '&' is not supported."})"},
  };
  for (const Row& row : rows) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(row.command + (shared ? " shared" : ""));
      const Reply reply = shell(row.command, shared);
      EXPECT_EQ(reply.status, 422);
      EXPECT_EQ(reply.body, row.body);
    }
  }
  const Reply untyped = request("POST", "/local-shell", R"({"command":"ls"})");
  EXPECT_EQ(untyped.status, 422) << untyped.body;
  EXPECT_EQ(logged("local_command"), 0u);
}

TEST_F(LocalShell, ASharedCommandsTailReachesTheAgentsNextTurn) {
  start();
  const std::string x5000 = "printf 'x%.0s' $(seq 5000)";
  // A plain command: the tail comes back, nothing is kept and the agent sees nothing.
  EXPECT_EQ(answer(x5000, false).stdout_text, std::string(4096, 'x'));
  ASSERT_EQ(prompt("what did I run").status, 202);
  ASSERT_TRUE(log_holds("\"text\":\"Done.\""));
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); })) << "the turn's answer is logged before it gives up its slot";
  EXPECT_EQ(logged("local_command"), 0u);

  const core::LocalShellResponse shared = answer(x5000, true);
  EXPECT_EQ(shared.command, x5000);
  EXPECT_EQ(shared.stdout_text, std::string(4096, 'x'));
  EXPECT_EQ(shared.exit_code, 0);
  EXPECT_TRUE(shared.shared_with_agent);
  const std::vector<std::string> kinds = logged_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"local_command", "system_reminder"}));
  EXPECT_NE(slurp(log_path()).find("\"slug\":\"local_shell_shared\""), std::string::npos);

  // The next two prompts' requests hold the output, then the reminder (each rule answers once).
  ASSERT_EQ(prompt("and now?").status, 202);
  EXPECT_TRUE(log_holds("\"text\":\"saw the output\""));
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  ASSERT_EQ(prompt("and the reminder?").status, 202);
  EXPECT_TRUE(log_holds("\"text\":\"saw the reminder\""));
}

TEST_F(LocalShell, APlainCommandRunsBesideATurnAndASharedOneIsRefused) {
  start();
  ASSERT_EQ(prompt("gate turn").status, 202);
  ASSERT_TRUE(log_holds("turn-gate")) << "the turn never reached its shell call";
  ASSERT_TRUE(turn_in_flight());

  const std::string marker = (project() / "ran").string();
  const Reply refused = shell("touch " + marker, true);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"code":"turn_in_flight","message":"a turn is already in flight for this session"})");
  EXPECT_FALSE(fs::exists(marker)) << "the refused command ran";
  EXPECT_EQ(logged("local_command"), 0u);

  EXPECT_EQ(answer("echo beside", false).stdout_text, "beside\n");
  EXPECT_TRUE(turn_in_flight()) << "the turn was still running its shell call";
  open_gate("turn-gate");
  ASSERT_TRUE(log_holds("\"text\":\"Done.\""));
}

TEST_F(LocalShell, ACommandLeavesTheSessionsDirectoryAndVariablesAlone) {
  start();
  EXPECT_EQ(answer("cd /tmp && export A=1 && pwd", false).stdout_text, "/tmp\n");
  EXPECT_EQ(answer("cd /tmp && export A=2", true).exit_code, 0);
  EXPECT_EQ(answer("pwd; echo A=[$A]", false).stdout_text, project().string() + "\nA=[]\n");
  // Nor the agent's shell.
  ASSERT_EQ(prompt("where am I").status, 202);
  EXPECT_TRUE(log_holds(project().string() + "\\nA=[]\\n")) << slurp(log_path());
}

TEST_F(LocalShell, TheTailsCutStdoutAtACharacterAndStderrAtTheByte) {
  start();
  // 5000 bytes: "a", 2499 two-byte characters, "b". The last 4096 bytes start in the middle of a
  // character.
  const core::LocalShellResponse cut =
      answer("s=$(printf a; printf '\xC3\xA9%.0s' $(seq 2499); printf b); printf %s \"$s\"; printf %s \"$s\" >&2",
             false);
  std::string tail;
  for (int i = 0; i < 2047; ++i) tail += "\xC3\xA9";
  tail += "b";
  EXPECT_EQ(cut.stdout_text, tail) << "stdout starts at the next whole character";
  EXPECT_EQ(cut.stderr_text, "\xEF\xBF\xBD" + tail) << "the split character of stderr becomes U+FFFD";
}

TEST_F(LocalShell, APromptSentDuringASharedCommandRunsAfterIt) {
  start();
  const fs::path out = dir_ / "shared-answer";
  const std::string body = rl::to_json(core::LocalShellRequest{"while [ ! -e shell-gate ]; do sleep 0.05; done; echo released", true});
  spit(dir_ / "shared-body", body);
  run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ +
            "' -H 'Content-Type: application/json' --data-binary @" + quoted(dir_ / "shared-body") + " -o " +
            quoted(out) + " http://127.0.0.1:" + std::to_string(port_) + "/local-shell >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return turn_in_flight(); })) << "the shared command never took the slot";

  const Reply queued = prompt("after the command");
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_TRUE(rl::from_json<core::PromptAccepted>(queued.body).queued_item) << queued.body;
  open_gate("shell-gate");
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && slurp(out).find("released") != std::string::npos; }));
  ASSERT_TRUE(log_holds("\"content\":\"after the command\"")) << "the queued prompt never ran";
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  const std::vector<std::string> kinds = logged_kinds();
  const auto command = std::find(kinds.begin(), kinds.end(), "local_command");
  const auto user = std::find(kinds.begin(), kinds.end(), "user");
  ASSERT_NE(command, kinds.end());
  ASSERT_NE(user, kinds.end());
  EXPECT_LT(command, user) << "the queued prompt ran before the command's entries";
  EXPECT_EQ(*(command + 1), "system_reminder");
}

// ---- the interface ----------------------------------------------------------------------------

class LocalShellTmux : public LocalShell {
 protected:
  void SetUp() override {
    LocalShell::SetUp();
    if (IsSkipped()) return;
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  }
  // `ostrawind attach <id>` in a fresh pane, wide enough that no note wraps.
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
  // "!" in the empty prompt, a second "!" for the shared mode, then the command and Enter.
  void run_command(std::string_view command, bool shared) const {
    tmux_->send_literal("!");
    ASSERT_TRUE(shows("Shell Mode (invisible to agent)"));
    if (shared) {
      tmux_->send_literal("!");
      ASSERT_TRUE(shows("Shell Mode (visible to agent)"));
    }
    tmux_->send_literal(command);
    tmux_->send_keys({"Enter"});
  }
  // The screen shows the command's card: its head, the command block, the output and how it
  // ended, each block behind its bar (the surface's own rail may stand before it).
  bool shows_entry(std::string_view command, std::string_view output, bool shared = false) const {
    const auto escaped = [](std::string_view text) {
      return std::regex_replace(std::string(text), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    };
    const std::string row = R"([^\n]*\n[^\n]*)";  // the rest of a line, then the start of the next
    const std::regex entry((shared ? "!! " : "! ") + escaped(command) + row + "┃ Command:" + row + "┃ " + escaped(command) +
                           row + row + "┃ stdout:" + row + "┃ " + escaped(output) + row + row +
                           R"(┃ Exit status: 0 \(success\))" + row + row + "┃ Agent " + (shared ? "can" : "cannot") +
                           " see this output");
    return tmux_->wait_for(entry, 15s);
  }
  bool prompt_free() const { return tmux_->wait_gone("Shell Mode (", 10s); }
};

TEST_F(LocalShellTmux, CommandsShowTheirEntryAndASharedOneSurvivesAReattach) {
  start();
  attach();
  run_command("echo hi", false);
  EXPECT_TRUE(shows_entry("echo hi", "hi"));
  EXPECT_TRUE(prompt_free());

  run_command("echo shared", true);
  EXPECT_TRUE(shows_entry("echo shared", "shared", true));
  EXPECT_TRUE(prompt_free());

  run_command("echo out; echo err >&2", false);
  EXPECT_TRUE(tmux_->wait_for(std::regex(R"(┃ stdout:[^\n]*\n[^\n]*┃ out[^\n]*\n[^\n]*\n[^\n]*┃ stderr:[^\n]*\n[^\n]*┃ err)"), 15s))
      << tmux_->screen();
  EXPECT_TRUE(prompt_free());

  run_command("false", true);
  EXPECT_TRUE(tmux_->wait_for(std::regex(R"(!! false[^\n]*\n(?:[^\n]*\n)*?[^\n]*┃ Exit status: 1[^\n]*\n[^\n]*\n[^\n]*┃ Agent can see this output)"),
                              15s))
      << tmux_->screen();
  EXPECT_TRUE(prompt_free());

  run_command("sleep 1 &", true);
  EXPECT_TRUE(shows("Local command failed: unprocessable entity: [backgrounding_ampersand] Shell backgrounding with "
                    "'&' is not supported."));

  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(shows("press Ctrl+D again to detach this TUI"));
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(shows("exit=0"));
  attach();
  EXPECT_TRUE(shows_entry("echo shared", "shared", true)) << "the shared command is gone after the reattach";
  EXPECT_TRUE(shows("!! false")) << "the shared failure is gone after the reattach";
  EXPECT_EQ(tmux_->screen().find("echo hi"), std::string::npos) << "a plain command is not kept";
  EXPECT_EQ(tmux_->screen().find("echo out"), std::string::npos) << "a plain command is not kept";
}

TEST_F(LocalShellTmux, ASharedCommandDuringATurnIsRefusedAndARunningOneShowsTheSessionWorking) {
  start();
  attach();
  tmux_->send_literal("gate turn");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(log_holds("turn-gate"));
  run_command("true", true);
  EXPECT_TRUE(shows("Local command failed: a turn is already in flight for this session"));
  open_gate("turn-gate");
  ASSERT_TRUE(shows("Done."));

  // The interface reports its state to the terminal (OSC 7501) as it draws.
  const fs::path bytes = dir_ / "pane-bytes";
  tmux_->tmux({"pipe-pane", "-O", "-t", "t", "cat > " + quoted(bytes)});
  run_command("while [ ! -e shell-gate ]; do sleep 0.05; done; echo released", false);
  EXPECT_TRUE(eventually([&] {
    return fs::exists(bytes) && slurp(bytes).find("\x1b]7501;state=working") != std::string::npos;
  })) << "no working state while the command ran";
  open_gate("shell-gate");
  EXPECT_TRUE(shows("released"));
  EXPECT_TRUE(eventually([&] {
    const std::string seen = slurp(bytes);
    const auto working = seen.rfind("\x1b]7501;state=working");
    return working != std::string::npos && seen.find("\x1b]7501;state=", working + 1) != std::string::npos;
  })) << "the working state never ended";
  tmux_->tmux({"pipe-pane", "-t", "t"});
}

}  // namespace
}  // namespace ow::e2e

// Tool group cards and classifier decision cards in the real interface: `ostrawind new
// --no-attach` with the scripted provider configured in the user layer, then `ostrawind attach`
// in tmux. A grep the permission rules ask about holds its group's last call, so the test sees
// the group running without depending on how fast the machine is.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRules =
    "        - {matcher: {tool_exposed: _classifier_decision}, response: {tool_use: {calls: [{id: judge, "
    "name: _classifier_decision, input: {risk_level: low, user_permissiveness: high, explanation: only makes a file}}]}}}\n"
    "        - {matcher: {exact: \"read them\"}, count: 1, response: {tool_use: {calls: ["
    "{id: r1, name: file_read, input: {path: a.txt}}, {id: r2, name: file_read, input: {path: b.txt}}, "
    "{id: r3, name: file_read, input: {path: c.txt}}, {id: g1, name: grep, input: {pattern: needle, path: /etc/hostname}}]}}}\n"
    "        - {matcher: {exact: \"plan it\"}, count: 1, response: {tool_use: {calls: ["
    "{id: t1, name: todo_create, input: {title: first, description: x}}, "
    "{id: t2, name: todo_update, input: {id: 1, status: in_progress}}, "
    "{id: t3, name: todo_update, input: {id: 1, status: done}}, "
    "{id: t4, name: todo_update, input: {id: 9, status: done}}]}}}\n"
    "        - {matcher: {exact: \"list it\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: shell_exec, "
    "input: {command: touch one.txt}}]}}}\n";

class conversation_cards_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(kRules, "autonomous_permission_matcher: {classifier_model: tiny}\n", "{ignore: {text: Done.}}"));
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
    spit(project() / "a.txt", twelve);
    spit(project() / "b.txt", "one\ntwo\n");
    spit(project() / "c.txt", "needle\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = m[2];
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  int post(const std::string& path, const std::string& body) const {
    const fs::path file = dir_ / "body.json";
    spit(file, body);
    const std::string out = run_shell("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token_ +
                                      "' -H 'Content-Type: application/json' --data-binary @" + quoted(file) +
                                      " http://127.0.0.1:" + port_ + path)
                                .out;
    return out.empty() ? 0 : std::stoi(out);
  }
  void attach() {
    tmux_.reset();
    const std::string script =
        "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 160, 72});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(std::string(text));
    tmux_->send_keys({"Enter"});
  }
  // One click on the row that holds `text`: a click on a card's head folds or unfolds it. The
  // row is read once the screen has stopped changing, since a line that arrives after the one
  // waited for (the turn's summary, a card's preview) moves the rows below it.
  void click_row_of(std::string_view text) const {
    std::string screen = tmux_->screen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::string again = tmux_->screen();
      if (again == screen) break;
      screen = std::move(again);
    }
    std::istringstream lines(screen);
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      if (line.find(text) == std::string::npos) continue;
      const auto sgr = [&](char end) { return "\x1b[<0;4;" + std::to_string(row + 1) + end; };
      tmux_->send_bytes(sgr('M') + sgr('m'));
      return;
    }
    ADD_FAILURE() << "no row holds " << text << "\n" << tmux_->screen();
  }

  std::string id_, port_, token_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(conversation_cards_tmux, ReadsAndAGrepShowAsOneGroupCard) {
  start();
  attach();
  submit("read them");
  // The three reads are done; the grep outside the project waits for its answer, so the group
  // is still running.
  ASSERT_TRUE(shows("Calling tools (file_read 3x, grep)")) << tmux_->screen();
  EXPECT_TRUE(shows("ok file_read `a.txt` (1-12)")) << tmux_->screen();
  EXPECT_TRUE(shows("ok file_read `b.txt` (1-2)")) << tmux_->screen();
  EXPECT_TRUE(shows("... grep `needle` in `/etc/hostname`")) << tmux_->screen();
  ASSERT_TRUE(shows("1. Allow"));
  tmux_->send_literal("1");
  ASSERT_TRUE(shows("Called tools (file_read 3x, grep)")) << tmux_->screen();
  ASSERT_TRUE(shows("Done."));
  EXPECT_EQ(tmux_->screen().find("Calling tools"), std::string::npos);

  click_row_of("Called tools (file_read 3x, grep)");
  EXPECT_TRUE(shows("Called tools (file_read 3x, grep) ▾")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ 5 | line 5")) << "expanded, the members show their results\n" << tmux_->screen();
  EXPECT_TRUE(shows("┃ 1 | needle")) << tmux_->screen();
}

TEST_F(conversation_cards_tmux, BookkeepingCallsShowTheirResultsAndAFailureItsLine) {
  start();
  attach();
  submit("plan it");
  ASSERT_TRUE(shows("Done."));
  ASSERT_TRUE(shows("Called tools (todo_create, todo_update 3x)")) << tmux_->screen();
  click_row_of("Called tools (todo_create, todo_update 3x)");
  EXPECT_TRUE(shows("┃ Created todo #1: first")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Updated todo #1")) << tmux_->screen();
  EXPECT_TRUE(shows("err todo_update")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ todo #9 not found")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("ok todo_"), std::string::npos) << "members that worked get no head line\n"
                                                                  << tmux_->screen();
}

TEST_F(conversation_cards_tmux, TheClassifierDecisionShowsItsDetailsWhenExpanded) {
  start();
  ASSERT_EQ(post("/permission-monitor", R"({"mode":"autonomous"})"), 200);
  attach();
  submit("list it");
  ASSERT_TRUE(shows("Autonomous permission classified touch one.txt -> allow. ▸")) << tmux_->screen();
  ASSERT_TRUE(shows("Done."));
  EXPECT_EQ(tmux_->screen().find("explanation: only makes a file"), std::string::npos) << "folded until expanded";
  click_row_of("Autonomous permission classified touch one.txt -> allow.");
  EXPECT_TRUE(shows("risk: low  permissiveness: high")) << tmux_->screen();
  EXPECT_TRUE(shows("explanation: only makes a file")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

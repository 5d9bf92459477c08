// `ostrawind continue` and `attach` without an id on a terminal: the real binary in tmux, the
// scripted provider in the user layer. The picker lists this project's stored sessions; Enter
// resumes a stopped one and offers to attach to a live one, K stops a live daemon, D deletes a
// stored session, Ctrl+R searches, N starts a new session, and Esc leaves with the terminal
// given back.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRules = "        - {matcher: {exact: one}, response: {text: \"answer one\"}}\n";

class sessions_picker_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, {}, "{ignore: {text: \"Done.\"}}"));
  }
  void TearDown() override {
    tmux_.reset();
    stop_daemons();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  void stop_daemons() {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
  }
  void run(const std::string& command) {
    tmux_.reset();
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " " + command + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 30s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  void quit_interface() {
    tmux_->send_literal("/quit");
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s)) << tmux_->screen();
    if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
    ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  }
  // One stored, stopped session of this project, given a prompt so the reap of unused sessions
  // keeps it.
  void stored_session() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    run("attach " + id_);
    ASSERT_TRUE(shows("perms: ")) << tmux_->screen();
    tmux_->send_literal("one");
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows("answer one")) << tmux_->screen();
    ASSERT_TRUE(shows("Completed in")) << tmux_->screen();
    quit_interface();
    tmux_.reset();
    stop_daemons();
  }

  // A live session of this project without an interface; its id.
  std::string live_session() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    return m.size() > 1 ? std::string(m[1]) : std::string();
  }
  // Moves the picker's selection onto the row of `id`.
  void select_row(const std::string& id) {
    for (int i = 0; i < 10 && tmux_->screen().find("> " + id) == std::string::npos; ++i) {
      tmux_->send_keys({"Down"});
      tmux_->wait_for(std::regex("> "), 2s);
    }
    ASSERT_NE(tmux_->screen().find("> " + id), std::string::npos) << tmux_->screen();
  }

  std::string id_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(sessions_picker_tmux, EnterResumesTheSelectedStoppedSession) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  run("continue");
  ASSERT_TRUE(shows(" Resume Session  [This project]")) << tmux_->screen();
  ASSERT_TRUE(shows(id_)) << tmux_->screen();
  ASSERT_TRUE(shows("[exited]")) << tmux_->screen();
  ASSERT_TRUE(shows("Enter Select")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  // The interface opens on the resumed session's history.
  ASSERT_TRUE(shows("perms: ")) << tmux_->screen();
  ASSERT_TRUE(shows("answer one")) << tmux_->screen();
  quit_interface();
}

TEST_F(sessions_picker_tmux, EscLeavesWithoutOpeningASession) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  run("continue");
  ASSERT_TRUE(shows(id_)) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("perms: "), std::string::npos) << tmux_->screen();
}

TEST_F(sessions_picker_tmux, TabShowsAllSessionsWithTheProjectColumn) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  run("continue");
  ASSERT_TRUE(shows("Tab All sessions")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(shows(" Resume Session  [All sessions]")) << tmux_->screen();
  ASSERT_TRUE(shows("PROJECT")) << tmux_->screen();
  ASSERT_TRUE(shows("Tab This project")) << tmux_->screen();
  tmux_->send_keys({"C-c"});
  ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
}

TEST_F(sessions_picker_tmux, DeleteKillAndNewFromThePicker) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  const std::string stopped = id_;
  const std::string live = live_session();
  ASSERT_FALSE(live.empty());
  run("continue");
  ASSERT_TRUE(shows(stopped)) << tmux_->screen();
  ASSERT_TRUE(shows("[live, no TUI]")) << tmux_->screen();
  ASSERT_TRUE(shows("K Kill")) << tmux_->screen();

  // D on the live row is refused and removes nothing.
  ASSERT_NO_FATAL_FAILURE(select_row(live));
  tmux_->send_literal("D");
  ASSERT_TRUE(shows("Delete Session")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Session " + live + " was not deleted: ")) << tmux_->screen();
  EXPECT_TRUE(fs::exists(sessions_dir() / live));

  // D on the stopped row, "Yes, delete": its history and record are gone.
  ASSERT_NO_FATAL_FAILURE(select_row(stopped));
  tmux_->send_literal("D");
  ASSERT_TRUE(shows("Yes, delete")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Session " + stopped + " deleted.")) << tmux_->screen();
  EXPECT_FALSE(fs::exists(sessions_dir() / stopped));

  // K on the live row, "Kill": the daemon stops and the row says so.
  ASSERT_NO_FATAL_FAILURE(select_row(live));
  tmux_->send_literal("K");
  ASSERT_TRUE(shows("Kill Session")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Session " + live + " (terminated|exited)\\."), 30s)) << tmux_->screen();
  EXPECT_TRUE(daemon::registry::list_and_cleanup(sessions_dir()).empty());

  // N starts a new session and its interface opens.
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("perms: ")) << tmux_->screen();
  quit_interface();
}

TEST_F(sessions_picker_tmux, SearchAndTheAttachDialog) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  const std::string stopped = id_;
  const std::string live = live_session();
  ASSERT_FALSE(live.empty());
  run("attach");
  ASSERT_TRUE(shows(stopped)) << tmux_->screen();
  ASSERT_TRUE(shows(live)) << tmux_->screen();
  // The stopped session's first prompt is its preview; a search for it in capitals keeps only it.
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(shows("]  Search:")) << tmux_->screen();
  tmux_->send_literal("ONE");
  ASSERT_TRUE(shows("  Search: ONE")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for(std::regex("> " + stopped), 10s)) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find(live), std::string::npos) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows(live)) << tmux_->screen();
  ASSERT_TRUE(shows("K Kill")) << tmux_->screen();

  // Enter on the live row asks before attaching; "Yes" opens the interface on it.
  ASSERT_NO_FATAL_FAILURE(select_row(live));
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Attach TUI")) << tmux_->screen();
  ASSERT_TRUE(shows("Do you want to attach to it?")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("perms: ")) << tmux_->screen();
  quit_interface();
}

TEST_F(sessions_picker_tmux, WithoutATerminalThePickerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(stored_session());
  const CommandResult refused = run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " continue </dev/null 2>&1");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("the session picker needs an interactive terminal; pass a session id"), std::string::npos)
      << refused.out;
}

}  // namespace
}  // namespace ow::e2e

// `ostrawind continue` without an id on a terminal: the real binary in tmux, the scripted provider
// in the user layer. The picker lists this project's stored session, Enter resumes it (the
// interface opens on its history) and Esc leaves with the terminal given back.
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

}  // namespace
}  // namespace ow::e2e

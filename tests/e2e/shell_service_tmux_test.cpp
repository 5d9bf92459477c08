// A shell service in the real terminal interface against the real daemon, in tmux: the sidebar
// shows it by name with its state while it runs, and the jobs viewer shows the supervisor's
// state while it runs and after its stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRules =
    "        - {matcher: {exact: start}, count: 1, response: {tool_use: {calls: ["
    "{id: c1, name: shell_service, input: {action: start, name: web, command: \"exec sleep 300\"}}]}}}\n"
    "        - {matcher: {exact: stop}, count: 1, response: {tool_use: {calls: ["
    "{id: c2, name: shell_service, input: {action: stop, name: web}}]}}}\n"
    "        - {matcher: {history_contains: \"service stopped: web\"}, count: 1, response: {text: \"Web is down.\"}}\n"
    "        - {matcher: {history_contains: \"service started\"}, count: 1, response: {text: \"Web is up.\"}}\n";

class shell_service_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void command(std::string_view line) const {
    tmux_->send_literal(line);
    ASSERT_TRUE(wait("Accept")) << tmux_->screen();
    tmux_->send_keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
    tmux_->send_keys({"Enter"});
  }
  void say(std::string_view text) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
  }
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(shell_service_tmux, TheSidebarAndTheJobsViewerShowTheServiceState) {
  spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, {}, "{ignore: {text: \"noted\"}}"));
  spit(dir_ / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  const std::string script =
      "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
  tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 150, 45});
  ASSERT_TRUE(wait("created session"));
  std::this_thread::sleep_for(500ms);
  say("start");
  ASSERT_TRUE(wait("Web is up.", 30s)) << tmux_->screen();
  EXPECT_TRUE(wait("web (running)")) << tmux_->screen();

  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  EXPECT_TRUE(wait("service: running")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("┌Async Jobs")) << tmux_->screen();

  say("stop");
  ASSERT_TRUE(wait("Web is down.", 30s)) << tmux_->screen();
  // The sidebar lists live jobs only; the viewer keeps the ended service with its last state.
  EXPECT_TRUE(tmux_->wait_gone("web (running)")) << tmux_->screen();
  command("/jobs");
  ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
  EXPECT_TRUE(wait("service: stopped")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

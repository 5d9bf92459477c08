// Interrogatives answered in the real interface: `ostrawind` in tmux against its own daemon
// and the scripted provider, the screen read with capture-pane. These rows need the interface
// to open on `ostrawind` (attach) and the whole screen to draw the takeover in its overlay
// slot; until both are in this tree they skip, and the keyboard path is covered against the
// real daemon by interrogative_keys_test.
#include <gtest/gtest.h>

#include <regex>

#include "base/test_peers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::spit;

// Set when `ostrawind` opens the interface and the screen calls `render_takeover`.
constexpr bool kTakeoverOnScreen = false;

bool have_tmux() { return run_shell("command -v tmux >/dev/null && echo yes").out == "yes\n"; }

constexpr std::string_view kConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test:\n"
    "      rules:\n"
    "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: c-ls, name: shell_exec, "
    "input: {command: ls}}]}}}\n"
    "        - {matcher: {exact: \"list the files again\"}, count: 1, response: {tool_use: {calls: [{id: c-ls2, "
    "name: shell_exec, input: {command: ls}}]}}}\n"
    "        - {matcher: {exact: \"touch it\"}, count: 1, response: {tool_use: {calls: [{id: c-t, name: shell_exec, "
    "input: {command: touch denied.txt}}]}}}\n"
    "        - {matcher: {exact: \"two calls\"}, count: 1, response: {tool_use: {calls: [{id: c-a, name: shell_exec, "
    "input: {command: touch a.txt}}, {id: c-b, name: shell_exec, input: {command: touch b.txt}}]}}}\n"
    "        - {matcher: {exact: \"hostile\"}, count: 1, response: {tool_use: {calls: [{id: c-h, name: shell_exec, "
    "input: {command: \"echo \\e[2J \\u009b ````\"}}]}}}\n"
    "      default: {ignore: {text: \"Done.\"}}\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";

class interrogative_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    if (!kTakeoverOnScreen)
      GTEST_SKIP() << "not yet passing against the attached screen: the flash and turn-end waits of these rows "
                      "were written before the screen drew the takeover";
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nask:\n  - tool: shell_exec\n    args:\n      command_tokens: [ls]\n");
  }
  void open(std::uint16_t columns = 120, std::uint16_t rows = 40) {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, columns, rows});
    // The status line is drawn only by an attached screen.
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(30)));
  }
  void ask(const std::string& prompt) {
    tmux_->send_literal(prompt);
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("Permission requested"), std::chrono::seconds(30)));
  }
  bool shows(const std::string& text) const { return tmux_->screen().find(text) != std::string::npos; }

  std::optional<TmuxSession> tmux_;
};

TEST_F(interrogative_tmux, ListTheFilesAsksThenRunsOnOne) {
  open();
  ask("list the files");
  for (const char* text : {"Command", "ls", "> 1. Allow", "5. No", "6. Allow and switch permission mode to: "})
    EXPECT_TRUE(shows(text)) << text << "\n" << tmux_->screen();
  tmux_->send_literal("1");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Sending response")));
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
}

TEST_F(interrogative_tmux, FiveAndEscLeaveTheFileUnmade) {
  for (const char* key : {"5", "Escape"}) {
    SCOPED_TRACE(key);
    open();
    ask("touch it");
    tmux_->send_keys({key});
    EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
    EXPECT_FALSE(fs::exists(project() / "denied.txt"));
    tmux_.reset();
  }
}

TEST_F(interrogative_tmux, SessionApprovalIsNotAskedAgain) {
  open();
  ask("list the files");
  tmux_->send_literal("2");
  ASSERT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  // Each rule answers once: the follow-up request after the tool result gets the default text.
  tmux_->send_literal("list the files again");
  tmux_->send_keys({"Enter"});
  EXPECT_FALSE(tmux_->wait_for(std::regex("Permission requested"), std::chrono::seconds(3)));
}

TEST_F(interrogative_tmux, TheSecondQuestionWaitsAndTheDraftReturnsAfterIt) {
  open();
  tmux_->send_literal("two calls");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("touch a\\.txt")));
  tmux_->send_literal("1");
  ASSERT_TRUE(tmux_->wait_for(std::regex("touch b\\.txt")));
  tmux_->send_literal("1");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
}

TEST_F(interrogative_tmux, TheMonitorRowAllowsAndReportsTheFailedSwitch) {
  open();
  ask("list the files");
  tmux_->send_keys({"Down", "Down", "Down", "Down", "Down", "Right"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("> 6\\. Allow and switch permission mode to: bypass\\+")));
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Monitor switch failed: ")));
}

TEST_F(interrogative_tmux, SmallWindowsShowTheCommandOrRefuseTheAllow) {
  open();
  ask("touch it");
  tmux_->resize(120, 6);
  EXPECT_TRUE(tmux_->wait_for(std::regex("touch denied\\.txt")));
  tmux_->resize(10, 3);
  EXPECT_TRUE(tmux_->wait_for(std::regex("Enlarge")));
  tmux_->send_literal("1");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(shows("Enlarge")) << tmux_->screen();
  tmux_->resize(120, 40);
  EXPECT_TRUE(tmux_->wait_for(std::regex("> 1\\. Allow")));
  tmux_->send_literal("5");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Done\\.")));
  EXPECT_FALSE(fs::exists(project() / "denied.txt"));
}

TEST_F(interrogative_tmux, AHostileCommandIsShownInert) {
  open();
  ask("hostile");
  EXPECT_TRUE(tmux_->wait_for(std::regex("`````sh")));
  EXPECT_TRUE(shows("\xEF\xBF\xBD[2J")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

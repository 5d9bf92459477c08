// Slash commands typed into the real interface: `ostrawind` in tmux against its own daemon and
// the scripted provider, the screen read with capture-pane.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"/frobnicate now\"}, response: {text: seen}}\n"
    "        - {matcher: {exact: wait}, response: hang}\n"
    "        - {matcher: {exact: \"sleep please\"}, count: 1, response: {tool_use: {calls: [{id: c-s, name: shell_exec, "
    "input: {command: sleep 30}}]}}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

class slash_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow:\n  - tool: shell_exec\n    args:\n      command_tokens: [sleep]\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (pid_t pid : daemons()) stop_process(pid);
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  std::vector<pid_t> daemons() const {
    std::vector<pid_t> out;
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      out.push_back(static_cast<pid_t>(record.pid));
    return out;
  }

  // The program in a pane, its exit status printed after it; the pane then stays open.
  void open() {
    const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
    // The status line is drawn only by an attached screen.
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view line) const {
    tmux_->send_literal(line);
    tmux_->send_keys({"Enter"});
  }
  // The prompt box's text: the rows between the last two rules of the screen (the upper one may
  // carry a mode label), trimmed.
  std::string prompt() const {
    std::vector<std::string> lines;
    std::istringstream in(tmux_->screen());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::size_t> rules;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with("\u2500\u2500")) rules.push_back(i);
    if (rules.size() < 2) return "(no prompt box)";
    std::string text;
    for (std::size_t i = rules[rules.size() - 2] + 1; i < rules.back(); ++i) text += lines[i];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
  }
  // Polls until the prompt box reads `text`.
  bool prompt_reads(std::string_view text) const {
    for (int i = 0; i < 250; ++i) {
      if (prompt() == text) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the prompt box read \"%s\"; the screen was:\n%s\n", prompt().c_str(), tmux_->screen().c_str());
    return false;
  }
  void clear_prompt() const {
    tmux_->send_keys({"C-u"});
    ASSERT_TRUE(prompt_reads(""));
  }

  std::optional<TmuxSession> tmux_;
};

// The switch is refused by the daemon and answers within a frame, so its "Switching model to
// nope" flash is replaced at once by the failure.
TEST_F(slash_tmux, AFailedModelSwitchPutsItsLineBack) {
  open();
  for (const char* line : {"/model nope", "/MODELS nope"}) {
    SCOPED_TRACE(line);
    submit(line);
    EXPECT_TRUE(wait("Model switch failed: "));
    EXPECT_TRUE(prompt_reads(line));
    clear_prompt();
  }
}

TEST_F(slash_tmux, TheModelPickerLineIsNotRecordedAndAFailedSwitchIs) {
  open();
  submit("/model");
  EXPECT_TRUE(prompt_reads("/model"));  // "/model " with its space, trimmed here
  ASSERT_TRUE(wait("Select Model"));
  tmux_->send_keys({"Escape"});
  // A key that reaches the program in the same read as the Escape makes one Alt chord with it.
  ASSERT_TRUE(tmux_->wait_gone("Select Model"));
  tmux_->send_keys({"C-u"});
  tmux_->send_keys({"Up"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(prompt(), "") << "the picker line went into the history";
  submit("/model nope");
  ASSERT_TRUE(wait("Model switch failed: "));
  ASSERT_TRUE(prompt_reads("/model nope"));
  clear_prompt();
  tmux_->send_keys({"Up"});
  EXPECT_TRUE(prompt_reads("/model nope"));
}

TEST_F(slash_tmux, AnUnknownCommandReachesTheAgent) {
  open();
  submit("/frobnicate now");
  EXPECT_TRUE(wait("seen"));
}

TEST_F(slash_tmux, GoalSetNeedsTextAndReportsTheDaemonsAnswer) {
  open();
  submit("/goal set");
  EXPECT_TRUE(wait("/goal set requires text: /goal set <description>"));
  EXPECT_TRUE(prompt_reads("/goal set"));
  clear_prompt();
  submit("/goal set ship it");
  EXPECT_TRUE(wait("Goal set:"));
  EXPECT_EQ(tmux_->screen().find("Goal not set: "), std::string::npos) << tmux_->screen();
}

TEST_F(slash_tmux, ABusyTurnRefusesTheModelButTakesTheTitle) {
  open();
  submit("wait");
  std::this_thread::sleep_for(500ms);
  submit("/model x");
  EXPECT_TRUE(wait("That command is unavailable while a turn or shell command is running"));
  EXPECT_TRUE(prompt_reads("/model x"));
  clear_prompt();
  // Accepted: the title route answers while the turn runs, and its answer clears the prompt.
  submit("/title x");
  EXPECT_TRUE(wait("Title set to x"));
  EXPECT_TRUE(prompt_reads(""));
}

TEST_F(slash_tmux, BgShellSendsTheRunningCommandToTheBackground) {
  open();
  submit("sleep please");
  ASSERT_TRUE(wait("sleep 30"));
  std::this_thread::sleep_for(500ms);
  submit("/bg-shell");
  EXPECT_TRUE(wait("Sending to background\u2026"));
  // The pane's body, from the daemon's jobs window.
  EXPECT_TRUE(wait("Active 1/1"));
}

TEST_F(slash_tmux, InputDebugListsTheKeysTypedBeforeIt) {
  open();
  tmux_->send_literal("q");
  tmux_->send_keys({"C-u"});
  // Pasted, so that its eleven characters do not push the two keys out of the ten-key log.
  tmux_->paste("/inputdebug");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Input Debug"));
  const std::string screen = tmux_->screen();
  tmux_->send_keys({"Escape"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tmux_->screen().find("Input Debug"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(1\. q\b)"))) << screen;
  EXPECT_TRUE(std::regex_search(screen, std::regex(R"(2\. Ctrl\+[uU]\b)"))) << screen;
}

TEST_F(slash_tmux, PermissionsSwitchesTheMonitorShownInTheStatusLine) {
  open();
  submit("/permissions bypass");
  EXPECT_TRUE(tmux_->wait_for(std::regex("perms: bypass(?!\\+)"), 10s));
  EXPECT_NE(get_from_registered_daemon(dir_ / "data" / "sessions", "/permission-monitor")
                .find(R"("monitor":{"type":"bypass"})"),
            std::string::npos);
}

// The flag is the daemon's; the facet's marker shows it only in the plan facet.
TEST_F(slash_tmux, AdventurouslyAutoApprovePlanFlipsTheDaemonsFlag) {
  open();
  const fs::path sessions = dir_ / "data" / "sessions";
  submit("/adventurously-auto-approve-plan");
  EXPECT_TRUE(wait("Adventurous auto-handoff enabled"));
  EXPECT_EQ(get_from_registered_daemon(sessions, "/adventurous-handoff"), R"({"enabled":true})");
  submit("/adventurously-auto-approve-plan");
  EXPECT_TRUE(wait("Adventurous auto-handoff disabled"));
  EXPECT_EQ(get_from_registered_daemon(sessions, "/adventurous-handoff"), R"({"enabled":false})");
}

TEST_F(slash_tmux, DetachLeavesTheDaemonAndQuitEndsIt) {
  open();
  const std::vector<pid_t> running = daemons();
  ASSERT_EQ(running.size(), 1u);
  submit("/detach");
  EXPECT_TRUE(wait("To reattach your session:"));
  EXPECT_TRUE(wait("exit=0"));
  EXPECT_EQ(::kill(running[0], 0), 0) << "a detach leaves the daemon running";

  tmux_.reset();
  const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  submit("/quit");
  ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s));
  if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
  EXPECT_TRUE(wait("exit=0", 20s));
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = ::waitpid(running[0], nullptr, WNOHANG) == running[0] || ::kill(running[0], 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the daemon outlived /quit";
}

}  // namespace
}  // namespace ow::e2e

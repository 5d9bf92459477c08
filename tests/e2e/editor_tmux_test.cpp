// The open-editor key in the real interface: `ostrawind` in tmux against its own daemon and
// the scripted provider, with the user's configuration in XDG and EDITOR set to a small sh
// script. The script writes what it found (its terminal modes) next to it, shows a line of its
// own, waits for the test's go-ahead, then does what the action file says.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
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
    "        - {matcher: {exact: \"draft and more\"}, response: {text: \"More received\"}}\n"
    "        - {matcher: {exact: \"slow question\"}, count: 1, response: {flex_queue: {entries: "
    "[[8000, {text: SLOW-ANSWER-ARRIVED}]]}}}\n"
    "        - {matcher: {exact: \"after the editor\"}, response: {text: LATER-EVENTS-ARRIVE}}\n"
    "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: c-ls, "
    "name: shell_exec, input: {command: ls}}]}}}\n",
    {}, "{ignore: {text: \"Done.\"}}");

constexpr std::string_view kEditorScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
stty -a > "$dir/stty.txt" 2>&1
echo "EDITOR-SCRIPT-OWNS-THE-SCREEN"
i=0
while [ ! -e "$dir/go" ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done
rm -f "$dir/go"
case "$(cat "$OW_TEST_EDITOR_ACTION")" in
  append) printf ' and more' >> "$1" ;;
  leave) ;;
  fail) exit 1 ;;
esac
)SH";

class editor_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg" / "config" / "ostrawind" / "config.yaml", std::string(kConfig));
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nask:\n  - tool: shell_exec\n    args:\n      command_tokens: [ls]\n");
    fs::create_directories(editor_dir());
    spit(editor(), std::string(kEditorScript));
    fs::permissions(editor(), fs::perms::owner_all);
  }
  void TearDown() override {
    stop();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // Ends the interface and its daemon, which would outlive it.
  void stop() {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data_ / "sessions")) {
      const auto pid = static_cast<pid_t>(record.pid);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
  }

  fs::path editor_dir() const { return dir_ / "editor"; }
  fs::path editor() const { return editor_dir() / "edit.sh"; }

  void start(const std::string& editor_value) {
    const std::string script = "cd " + quoted(project()) + " && unset VISUAL && EDITOR=" + editor_value +
                               " OW_TEST_EDITOR_ACTION=" + quoted(editor_dir() / "action") + " exec " + OW_BINARY;
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", script}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  std::string mouse_flag() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{mouse_any_flag}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The prompt editor's first row: the one after the rule above it.
  std::string prompt_row() const {
    const std::vector<std::string> rows = all_lines_of(tmux_->screen());
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      if (rows[i].starts_with("\u2500")) {
        std::string row = rows[i + 1];
        while (!row.empty() && row.back() == ' ') row.pop_back();
        return row;
      }
    }
    return {};
  }
  bool prompt_reads(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (prompt_row().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Ctrl+G with `action`; returns once the script owns the screen, before it acts.
  void open_editor(std::string_view action) {
    spit(editor_dir() / "action", std::string(action));
    fs::remove(editor_dir() / "stty.txt");
    tmux_->send_keys({"C-g"});
    ASSERT_TRUE(wait("EDITOR-SCRIPT-OWNS-THE-SCREEN")) << "the screen belongs to the script";
  }
  void let_editor_finish() { spit(editor_dir() / "go", ""); }
  // True once a file of the session data holds `text`.
  bool history_holds(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(data_, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec) && slurp(it->path()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The screen stays the same for half a second: the refreshes after the editor have landed.
  void settle() const {
    std::string last = tmux_->screen();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(500ms);
      std::string now = tmux_->screen();
      if (now == last) return;
      last = std::move(now);
    }
  }

  fs::path data_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(editor_tmux, TheDraftGoesThroughTheEditorAndIsSentFromThePrompt) {
  start(quoted(editor()));
  tmux_->send_literal("draft");
  ASSERT_TRUE(prompt_reads("draft"));
  const std::string mouse_before = mouse_flag();
  open_editor("append");
  // The editor has the terminal in cooked mode, with the interface's mouse reporting off.
  const std::string modes = slurp(editor_dir() / "stty.txt");
  EXPECT_TRUE(std::regex_search(modes, std::regex("(^|\\s)icanon(\\s|$)"))) << modes;
  EXPECT_TRUE(std::regex_search(modes, std::regex("(^|\\s)echo(\\s|$)"))) << modes;
  EXPECT_EQ(mouse_flag(), "0");
  let_editor_finish();
  ASSERT_TRUE(wait("Editor changes loaded")) << tmux_->screen();
  EXPECT_TRUE(prompt_reads("draft and more")) << tmux_->screen();
  EXPECT_EQ(mouse_flag(), mouse_before) << "the interface's mouse mode is back";
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("More received")) << tmux_->screen();
}

TEST_F(editor_tmux, AnUnchangedFileAndAFailedEditorLeaveThePromptAsItWas) {
  start(quoted(editor()));
  tmux_->send_literal("draft");
  ASSERT_TRUE(prompt_reads("draft"));
  open_editor("leave");
  let_editor_finish();
  ASSERT_TRUE(wait("Editor closed without changes")) << tmux_->screen();
  EXPECT_TRUE(prompt_reads("draft"));

  open_editor("fail");
  let_editor_finish();
  ASSERT_TRUE(wait("Editor failed: editor `" + editor().string() + "` exited with status 1")) << tmux_->screen();
  EXPECT_TRUE(prompt_reads("draft"));
  EXPECT_EQ(prompt_row().find("and more"), std::string::npos);
}

TEST_F(editor_tmux, AMissingEditorIsNamed) {
  start("nonexistent-editor");
  tmux_->send_literal("draft");
  ASSERT_TRUE(prompt_reads("draft"));
  tmux_->send_keys({"C-g"});
  ASSERT_TRUE(wait("Editor failed: failed to spawn editor `nonexistent-editor`: ")) << tmux_->screen();
  EXPECT_TRUE(prompt_reads("draft"));
  // The interface takes keys again.
  tmux_->send_literal(" still here");
  EXPECT_TRUE(prompt_reads("draft still here")) << tmux_->screen();
}

// The user's configuration names the editor; the same key in the project's configuration is
// not run (a cloned repository does not choose the program), so EDITOR decides.
TEST_F(editor_tmux, TheEditorCommandComesFromTheUsersConfigurationNotTheProjects) {
  const fs::path user_config = dir_ / "xdg" / "config" / "ostrawind" / "config.yaml";
  spit(user_config, kConfig + "tui:\n  editor:\n    command: " + quoted(editor()) + "\n");
  start("nonexistent-editor");
  tmux_->send_literal("draft");
  ASSERT_TRUE(prompt_reads("draft"));
  open_editor("append");
  let_editor_finish();
  ASSERT_TRUE(wait("Editor changes loaded")) << tmux_->screen();
  EXPECT_TRUE(prompt_reads("draft and more"));
  stop();

  fs::remove(editor_dir() / "stty.txt");
  spit(user_config, kConfig);
  spit(project() / ".ostrawind" / "config.yaml", "tui:\n  editor:\n    command: " + quoted(editor()) + "\n");
  start("nonexistent-editor");
  tmux_->send_literal("draft");
  ASSERT_TRUE(prompt_reads("draft"));
  tmux_->send_keys({"C-g"});
  ASSERT_TRUE(wait("Editor failed: failed to spawn editor `nonexistent-editor`: ")) << tmux_->screen();
  EXPECT_FALSE(fs::exists(editor_dir() / "stty.txt")) << "the project's editor never ran";
}

TEST_F(editor_tmux, TheTurnStreamsOnWhileTheEditorRunsAndTheStreamComesBack) {
  start(quoted(editor()));
  tmux_->send_literal("slow question");
  tmux_->send_keys({"Enter"});
  // Accepted: the prompt is empty again, and the answer is still on its way.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (prompt_row().find("slow question") != std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(prompt_row().find("slow question"), std::string::npos) << tmux_->screen();
  ASSERT_EQ(tmux_->screen().find("SLOW-ANSWER-ARRIVED"), std::string::npos);
  open_editor("leave");
  // The scripted answer (8 s after the prompt) comes while the editor owns the terminal: the
  // editor stays until the daemon has written it to the session's history.
  ASSERT_TRUE(history_holds("SLOW-ANSWER-ARRIVED", 60s)) << "the daemon never wrote the answer";
  let_editor_finish();
  ASSERT_TRUE(wait("Editor closed without changes")) << tmux_->screen();
  EXPECT_TRUE(wait("SLOW-ANSWER-ARRIVED")) << "the refresh brought the whole answer\n" << tmux_->screen();
  settle();
  tmux_->send_literal("after the editor");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("LATER-EVENTS-ARRIVE")) << "the new forwarder reads the stream\n" << tmux_->screen();
}

TEST_F(editor_tmux, APermissionQuestionKeepsTheTerminal) {
  start(quoted(editor()));
  tmux_->send_literal("list the files");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("Permission requested"), 30s));
  spit(editor_dir() / "action", "leave");
  tmux_->send_keys({"C-g"});
  ASSERT_TRUE(wait("Editor is unavailable for this interrogative")) << tmux_->screen();
  EXPECT_FALSE(fs::exists(editor_dir() / "stty.txt")) << "the editor never ran";
  EXPECT_NE(tmux_->screen().find("Permission requested"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e

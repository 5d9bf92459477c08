// Rewinding from the real interface: `ostrawind` in tmux against its daemon with the scripted
// provider configured in the user layer. Esc Esc and /rewind open the picker, the confirmation
// starts on Cancel, confirming rewinds the daemon and the interface (the prompt comes back into
// the editor), the rewind-card key opens the confirmation from a focused card, a question entry
// re-asks its question, and a rewind during a turn reports the daemon's refusal.
#include <gtest/gtest.h>
#include <signal.h>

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

const std::string kRules =
    "        - {matcher: {exact: one}, response: {text: \"answer one\"}}\n"
    "        - {matcher: {exact: two}, count: 1, response: {tool_use: {calls: [{id: c-t, name: todo_create, input: "
    "{title: \"write the notes\", description: \"for the rewind\"}}]}}}\n"
    "        - {matcher: {exact: three}, response: {text: \"answer three\"}}\n"
    "        - {matcher: {exact: \"ask me\"}, count: 1, response: {tool_use: {calls: [{id: c-q, name: "
    "ask_user_question, input: {questions: [{id: colour, question: \"Which colour?\", mode: single_select, options: "
    "[{id: red, label: Red, description: warm}, {id: blue, label: Blue, description: cool}]}]}}]}}}\n"
    "        - {matcher: {history_contains: \"Re-ask that exact question\"}, count: 1, response: {tool_use: {calls: "
    "[{id: c-q2, name: ask_user_question, input: {questions: [{id: colour, question: \"Which colour?\", mode: "
    "single_select, options: [{id: red, label: Red, description: warm}, {id: blue, label: Blue, description: "
    "cool}]}]}}]}}}\n"
    "        - {matcher: {exact: wait}, response: hang}\n";

class rewind_picker_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, {}, "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: todo_create}]\n");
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
  }
  // The interface in tmux, running `command` (attach or continue) on the session.
  void open(const std::string& command) {
    tmux_.reset();
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " " + command + " " + id_ +
                               "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 50});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }
  void quit() {
    tmux_->send_literal("/quit");
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s)) << tmux_->screen();
    if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
    ASSERT_TRUE(tmux_->wait_for(literal("exit=0"), 20s)) << tmux_->screen();
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  bool gone(std::string_view text) const {
    for (int i = 0; i < 250; ++i) {
      if (tmux_->screen().find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::size_t count(std::string_view text) const {
    const std::string screen = tmux_->screen();
    std::size_t n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
    return n;
  }
  // A prompt and its answer, with the turn's footer closing it.
  void converse(std::string_view text, std::string_view answer) {
    tmux_->send_literal(std::string(text));
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows(answer)) << tmux_->screen();
    ++turns_;
    for (int i = 0; i < 500 && count("Completed in") < turns_; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GE(count("Completed in"), turns_) << tmux_->screen();
  }
  // The line of the screen holding `text`.
  std::string line_with(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    while (std::getline(lines, line))
      if (line.find(text) != std::string::npos) return line;
    return {};
  }

  std::string id_;
  std::size_t turns_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(rewind_picker_tmux, EscEscListsThePromptsAndConfirmingRewindsToOne) {
  start();
  open("attach");
  converse("one", "answer one");
  converse("two", "Done.");
  ASSERT_TRUE(shows("write the notes")) << tmux_->screen();
  converse("three", "answer three");

  // Esc once flashes; the second Esc opens the picker on the newest prompt.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("Press Esc again to rewind to a prompt.")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("Enter rewind  Esc close")) << tmux_->screen();
  EXPECT_NE(line_with("▶ three").find("▶ three"), std::string::npos) << tmux_->screen();
  EXPECT_EQ(count("(just now)"), 3u) << tmux_->screen();
  EXPECT_NE(line_with("  two").find("  two"), std::string::npos) << tmux_->screen();

  // Up, Enter: the confirmation for "two", on Cancel; Enter cancels.
  tmux_->send_keys({"Up"});
  ASSERT_TRUE(shows("▶ two")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Confirm rewind")) << tmux_->screen();
  // The live tool-call row is an assistant message of its own (its first block a tool use).
  EXPECT_TRUE(shows("Will remove 3 assistant, 1 tool, 0 compaction")) << tmux_->screen();
  EXPECT_TRUE(shows("- tool: todo_create")) << tmux_->screen();
  EXPECT_TRUE(shows("Leave the session unchanged.")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(gone("Confirm rewind")) << tmux_->screen();
  EXPECT_TRUE(shows("answer three")) << tmux_->screen();

  // /rewind opens the picker again; Up, Enter, "1" rewinds.
  tmux_->send_literal("/rewind");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("▶ three")) << tmux_->screen();
  tmux_->send_keys({"Up"});
  ASSERT_TRUE(shows("▶ two")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Confirm rewind")) << tmux_->screen();
  tmux_->send_literal("1");
  ASSERT_TRUE(shows("Rewind accepted to prompt \"two\" (4 domains)")) << tmux_->screen();
  EXPECT_TRUE(shows("Session rewound to prompt \"two\".")) << tmux_->screen();
  EXPECT_TRUE(gone("answer three")) << tmux_->screen();
  EXPECT_TRUE(gone("write the notes")) << "the sidebar's todo is gone\n" << tmux_->screen();
  EXPECT_TRUE(shows("answer one")) << tmux_->screen();
  // The prompt editor holds "two": Enter sends it again (the script's todo call was used up,
  // so the answer is the fallback's).
  EXPECT_EQ(count("┃ two"), 0u) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(shows("┃ two")) << tmux_->screen();
}

TEST_F(rewind_picker_tmux, TheRewindCardKeyOpensTheConfirmationOfTheFocusedPrompt) {
  start();
  open("attach");
  converse("one", "answer one");
  converse("three", "answer three");
  // The navigation key focuses a card (the top one once the frame after the turn is drawn, else
  // the last); pages up reach the first, the session's notice; Down is the first prompt.
  tmux_->send_keys({"C-Up", "S-Up", "S-Up", "S-Up", "Down"});
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(shows("Confirm rewind")) << tmux_->screen();
  EXPECT_TRUE(shows("Will remove 2 assistant, 0 tool, 0 compaction")) << tmux_->screen();
  EXPECT_TRUE(shows("- assistant: answer one")) << tmux_->screen();
  // Esc cancels; nothing changed.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(gone("Confirm rewind")) << tmux_->screen();
  EXPECT_TRUE(shows("answer three")) << tmux_->screen();
}

TEST_F(rewind_picker_tmux, AQuestionEntryReasksItsQuestion) {
  start();
  open("attach");
  tmux_->send_literal("ask me");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Question 1 of ")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Review answers")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Done.")) << tmux_->screen();
  for (int i = 0; i < 500 && count("Completed in") < 1; ++i) std::this_thread::sleep_for(20ms);

  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("Press Esc again to rewind to a prompt.")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("▶ Which colour?")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("Rewinding will re-ask this question.")) << tmux_->screen();
  tmux_->send_literal("1");
  ASSERT_TRUE(shows("Rewind accepted to message ")) << tmux_->screen();
  EXPECT_TRUE(shows("Question 1 of ", 30s)) << "the question is asked again\n" << tmux_->screen();
  tmux_->send_keys({"Escape"});
  quit();

  open("continue");
  EXPECT_TRUE(shows("Re-asking the discarded question — submitted for the next turn")) << tmux_->screen();
}

TEST_F(rewind_picker_tmux, ARewindDuringATurnReportsTheRefusal) {
  start();
  open("attach");
  converse("one", "answer one");
  tmux_->send_literal("wait");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("wait")) << tmux_->screen();
  std::this_thread::sleep_for(300ms);
  // Esc Esc is the turn's cancel while it runs; the focused card's key still opens the dialog.
  tmux_->send_keys({"C-Up", "S-Up", "S-Up", "S-Up", "Down"});
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(shows("Confirm rewind")) << tmux_->screen();
  tmux_->send_literal("1");
  EXPECT_TRUE(shows("Rewind failed: ")) << tmux_->screen();
  EXPECT_TRUE(shows("cannot rewind while a turn is in flight")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

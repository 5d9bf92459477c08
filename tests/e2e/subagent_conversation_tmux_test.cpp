// A sub-agent's conversation in the jobs viewer, in the real terminal interface against the real
// daemon, in tmux: the scripted provider launches a sub-agent that reads two files and answers
// through exit_tool; /jobs shows its status header, its history line and its cards, which the
// keys walk, expand and copy, and the mouse clicks, copies and scrolls.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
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

const std::string kRules =
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: ["
    "{id: r1, name: file_read, input: {path: alpha.txt}}, {id: r2, name: file_read, input: {path: beta.txt}}]}}}\n"
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, "
    "input: {success: true, summary: \"both notes read\"}}]}}}\n"
    "        - {matcher: {exact: \"delegate\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: subagent, "
    "input: {subagent_type: reader, prompt: \"Read the two notes.\", name: scout}}]}}}\n";

std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line); ++row) {
    if (const auto at = line.find(text); at != std::string::npos) {
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      return std::pair{column, row};
    }
  }
  return std::nullopt;
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

class subagent_conversation_tmux : public ::testing::Test, public SpawnTree {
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

  // The configuration and the permission rules in the user's layer; the sub-agent's definition
  // in the project.
  // `finished`: wait for the sub-agent's return and the main answer.
  void start(std::uint16_t rows, std::string_view rules = kRules, bool finished = true) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
                         "{ignore: {text: \"Done.\"}}"));
    spit(dir_ / "xdg/config/ostrawind/permissions.yaml",
         "version: 2\nallow: [{tool: subagent}, {tool: file_read}, {tool: shell_exec}]\n");
    spit(project() / ".ostrawind/subagents/reader.md",
         "---\nname: reader\ndescription: Reads notes.\nostrawind:\n  tools: [file_read, shell_exec]\n  model: small\n---\n"
         "Read what the task names.\n");
    spit(project() / "alpha.txt", "first note\n");
    spit(project() / "beta.txt", "second note\n");
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 150, rows});
    ASSERT_TRUE(wait("created session"));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
    tmux_->send_literal("delegate");
    tmux_->send_keys({"Enter"});
    if (!finished) return;
    ASSERT_TRUE(wait(" succeeded ▸", 30s)) << tmux_->screen();
    ASSERT_TRUE(wait("Done.", 30s)) << tmux_->screen();
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool wait_re(const std::string& pattern, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(std::regex(pattern), timeout);
  }
  void keys(std::initializer_list<std::string> names) const { tmux_->send_keys(names); }
  void command(std::string_view line) const {
    tmux_->send_literal(line);
    ASSERT_TRUE(wait("Accept")) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
    keys({"Enter"});
  }
  std::string buffer_when(const std::function<bool(const std::string&)>& done) const {
    std::string buffer;
    for (int i = 0; i < 250; ++i) {
      const auto shown = tmux_->tmux({"show-buffer"});
      buffer = shown.status == 0 ? shown.output : std::string();
      if (done(buffer)) break;
      std::this_thread::sleep_for(20ms);
    }
    return buffer;
  }
  // A row of the conversation pane shows `text` within 30 s; the status header's activity lines
  // ("[assistant] ...") do not count.
  bool in_pane(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      for (const std::string& row : all_lines_of(tmux_->screen())) {
        if (row.find(text) != std::string::npos && row.find("] ") == std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Opens the viewer and selects the sub-agent.
  void open_subagent() {
    command("/jobs");
    ASSERT_TRUE(wait("┌Async Jobs")) << tmux_->screen();
    keys({"Down"});
    ASSERT_TRUE(wait("Job status and progress")) << tmux_->screen();
    ASSERT_TRUE(wait("Subagent conversation")) << tmux_->screen();
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(subagent_conversation_tmux, CardsWalkExpandAndCopy) {
  start(45);
  open_subagent();
  // The header and its history line, and the cards: the prompt and the two reads as one group.
  EXPECT_TRUE(wait("tool: subagent")) << tmux_->screen();
  EXPECT_TRUE(wait_re("history: [0-9]+ conversation items \\([0-9]+ copy bytes\\)")) << tmux_->screen();
  ASSERT_TRUE(wait("Read the two notes.")) << tmux_->screen();
  ASSERT_TRUE(wait("Called tools (file_read 2x) ▸")) << tmux_->screen();
  EXPECT_TRUE(wait("ok file_read `alpha.txt`")) << tmux_->screen();

  // Tab focuses the last card (the footer offers the card keys); Up the group; Right expands it.
  keys({"Tab"});
  ASSERT_TRUE(wait("Detail *")) << tmux_->screen();
  EXPECT_TRUE(wait("Cards")) << tmux_->screen();
  keys({"Up", "Right"});
  ASSERT_TRUE(wait("Called tools (file_read 2x) ▾")) << tmux_->screen();
  keys({"Left"});
  ASSERT_TRUE(wait("Called tools (file_read 2x) ▸")) << tmux_->screen();

  // "Y" with the detail focused copies the whole conversation.
  keys({"Y"});
  ASSERT_TRUE(wait_re("Copied [0-9]+ bytes")) << tmux_->screen();
  const std::string all = buffer_when([](const std::string& b) { return b.starts_with("Read the two notes."); });
  EXPECT_TRUE(all.starts_with("Read the two notes.\n\n")) << all;
  EXPECT_NE(all.find("ok file_read"), std::string::npos) << all;

  // Esc leaves the navigation; the viewer stays open.
  keys({"Escape"});
  ASSERT_TRUE(wait("Detail ")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("Detail *")) << tmux_->screen();
  EXPECT_TRUE(wait("┌Async Jobs")) << tmux_->screen();

  // A double-click on the prompt card (two clicks sent back to back) copies its text.
  tmux_->tmux({"delete-buffer"});
  // The prompt's card (the header's activity lines quote the prompt too).
  auto prompt = find_on_screen(tmux_->screen(), "┃ Read the two notes.");
  ASSERT_TRUE(prompt) << tmux_->screen();
  prompt->first += 2;
  const std::string click = sgr(0, prompt->first + 2, prompt->second) + sgr(0, prompt->first + 2, prompt->second, 'm');
  tmux_->send_bytes(click + click);
  EXPECT_EQ(buffer_when([](const std::string& b) { return b == "Read the two notes."; }), "Read the two notes.");

  // A drag over part of the prompt selects it; Ctrl+Y copies the selected characters.
  tmux_->tmux({"delete-buffer"});
  tmux_->send_bytes(sgr(0, prompt->first, prompt->second) + sgr(32, prompt->first + 4, prompt->second) +
                    sgr(32, prompt->first + 8, prompt->second) + sgr(0, prompt->first + 8, prompt->second, 'm'));
  keys({"C-y"});
  EXPECT_EQ(buffer_when([](const std::string& b) { return b == "Read the"; }), "Read the");
}

TEST_F(subagent_conversation_tmux, WheelScrollsTheHistoryAndTheMarkerBringsItBack) {
  start(26);
  open_subagent();
  ASSERT_TRUE(wait("Called tools (file_read 2x)")) << tmux_->screen();
  // The group expanded makes the conversation taller than its pane.
  const auto group = find_on_screen(tmux_->screen(), "Called tools (file_read 2x)");
  ASSERT_TRUE(group) << tmux_->screen();
  tmux_->send_bytes(sgr(0, group->first, group->second) + sgr(0, group->first, group->second, 'm'));
  ASSERT_TRUE(wait("ok file_read `alpha.txt`")) << tmux_->screen();
  const auto inside = find_on_screen(tmux_->screen(), "Called tools (file_read 2x)");
  ASSERT_TRUE(inside) << tmux_->screen();
  tmux_->send_bytes(sgr(64, inside->first, inside->second) + sgr(64, inside->first, inside->second));
  ASSERT_TRUE(wait("click to jump to end")) << tmux_->screen();
  const auto marker = find_on_screen(tmux_->screen(), "click to jump to end");
  ASSERT_TRUE(marker) << tmux_->screen();
  tmux_->send_bytes(sgr(0, marker->first + 1, marker->second) + sgr(0, marker->first + 1, marker->second, 'm'));
  ASSERT_TRUE(tmux_->wait_gone("click to jump to end")) << tmux_->screen();

  // With the conversation focused PageUp scrolls it back and PageDown returns to the end.
  keys({"Tab"});
  ASSERT_TRUE(wait("Detail *")) << tmux_->screen();
  keys({"PPage"});
  ASSERT_TRUE(wait("click to jump to end")) << tmux_->screen();
  keys({"NPage"});
  ASSERT_TRUE(tmux_->wait_gone("click to jump to end")) << tmux_->screen();
  // "h" shortens the header to the handle, the status and the activity.
  ASSERT_TRUE(wait("tool: subagent")) << tmux_->screen();
  keys({"h"});
  ASSERT_TRUE(tmux_->wait_gone("tool: subagent")) << tmux_->screen();
  EXPECT_TRUE(wait("handle: reader:scout")) << tmux_->screen();
}

// A sub-agent selected while it runs: what it does from then on comes into its pane without
// selecting it again. It reads a note, runs a command that waits for a file this test makes,
// then answers slowly (its text three seconds late) and returns.
TEST_F(subagent_conversation_tmux, ARunningSubagentStreamsIntoItsPane) {
  const std::string release = (project() / "release").string();
  const std::string rules =
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: ["
      "{id: r1, name: file_read, input: {path: alpha.txt}}]}}}\n"
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: w1, name: shell_exec, "
      "input: {command: \"while [ ! -e release ]; do sleep 0.1; done; echo signal-$$((40 + 2))\"}}]}}}\n"
      "        - {matcher: {model: small}, count: 1, response: {flex_queue: {entries: "
      "[[3000, {text: \"The slow answer is here.\"}]]}}}\n"
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, "
      "input: {success: true, summary: \"notes read slowly\"}}]}}}\n"
      "        - {matcher: {exact: \"delegate\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: subagent, "
      "input: {subagent_type: reader, prompt: \"Read the notes slowly.\", name: scout}}]}}}\n";
  start(45, rules, /*finished=*/false);
  // The sub-agent runs in the background and waits on its command: the viewer opens on it
  // while it runs.
  ASSERT_TRUE(wait("launched ▸", 30s)) << tmux_->screen();
  open_subagent();
  ASSERT_TRUE(wait("Read the notes slowly.")) << tmux_->screen();
  ASSERT_TRUE(wait("while [ ! -e release ]")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("signal-42"), std::string::npos) << "the command still waits";

  // Nothing selects it again: the command's result, the slow answer and the return come as the
  // sub-agent goes on. (The status header quotes its latest activity too: only the cards count.)
  spit(release, "go\n");
  EXPECT_TRUE(in_pane("signal-42")) << tmux_->screen();
  ASSERT_TRUE(in_pane("The slow answer is here.")) << tmux_->screen();
  EXPECT_TRUE(in_pane("ok exit_tool")) << tmux_->screen();
  EXPECT_TRUE(wait("┌Async Jobs")) << "the viewer stayed open\n" << tmux_->screen();
  keys({"Escape"});
  EXPECT_TRUE(wait(" succeeded ▸", 30s)) << "its return reached the conversation\n" << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

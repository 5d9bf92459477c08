// The prompt history search of the real `ostrawind` against the real daemon and the scripted
// provider, in tmux. The prompts come from an earlier run of the interface in the same
// project (three prompts and one shell command, then the interface left and started again),
// so the popup searches the history file, not what this run typed.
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
    "        - {matcher: {exact: \"explain the parser module\"}, response: {text: \"Parser explained\"}}\n"
    "        - {matcher: {exact: \"write the release notes\"}, response: {text: \"Notes written\"}}\n"
    "        - {matcher: {exact: \"fix the parser tests\"}, response: {text: \"Tests fixed\"}}\n");

class history_search_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    // The user's own configuration, not the project's.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg" / "config" / "ostrawind" / "config.yaml", std::string(kConfig));
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data_ / "sessions")) {
      const auto pid = static_cast<pid_t>(record.pid);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  // `ostrawind` in the project, in a fresh pane; "exit=" once it has ended.
  void start(std::uint16_t columns = 120, std::uint16_t rows = 40) {
    tmux_.reset();
    const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, columns, rows});
    // The status line is drawn only by an attached screen.
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  void leave() {
    tmux_->send_keys({"C-d"});
    ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
    tmux_->send_keys({"C-d"});
    ASSERT_TRUE(wait("exit=0"));
  }
  void send_prompt(std::string_view prompt, std::string_view answer) {
    tmux_->send_literal(prompt);
    ASSERT_TRUE(wait(prompt));
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(wait(answer));
  }
  // The earlier session: three prompts, oldest first, and one shell command before them.
  void earlier_session() {
    start();
    tmux_->send_literal("!");
    ASSERT_TRUE(wait("Shell Mode (invisible to agent)"));
    tmux_->send_literal("echo shellmark");
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("shellmark[^\n]*\n(.*\n)*.*Exit status: 0"), 15s));
    ASSERT_TRUE(tmux_->wait_gone("Shell Mode (", 10s));
    send_prompt("explain the parser module", "Parser explained");
    send_prompt("write the release notes", "Notes written");
    send_prompt("fix the parser tests", "Tests fixed");
    leave();
  }

  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }
  // The rows of the popup (from its "History search: " row to the rule above the prompt), each
  // cut at the sidebar's border and trimmed; none while it is closed.
  std::vector<std::string> popup() const {
    std::vector<std::string> out;
    bool inside = false;
    for (std::string row : all_lines_of(tmux_->screen())) {
      if (row.starts_with("History search: ")) inside = true;
      if (!inside) continue;
      if (row.starts_with("\u2500")) break;
      row = row.substr(0, row.find("\u2502"));
      while (!row.empty() && row.back() == ' ') row.pop_back();
      out.push_back(row);
    }
    return out;
  }
  bool popup_shows(const std::vector<std::string>& rows, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (popup() != rows) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The prompt editor's first row: the one between the two rules above the status line.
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
  bool prompt_holds(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (prompt_row().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::string dump() const {
    std::string out = "popup:\n";
    for (const auto& row : popup()) out += "  |" + row + "|\n";
    return out + "prompt: |" + prompt_row() + "|\n" + tmux_->screen();
  }
  // The screen settles: the same text twice in a row, 100 ms apart.
  std::string settled() const {
    std::string last = tmux_->screen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      std::string now = tmux_->screen();
      if (now == last) return now;
      last = std::move(now);
    }
    return last;
  }

  fs::path data_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(history_search_tmux, TheKeySearchesTheEarlierSessionsPromptsAndPutsOneBack) {
  earlier_session();
  start();

  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(popup_shows({"History search: type to filter", "> fix the parser tests", "  write the release notes",
                           "  explain the parser module", "  echo shellmark"}))
      << "the newest is marked\n" << dump();

  // A word of the oldest prompt: the two prompts holding it remain, the best marked (equal
  // scores keep the newest first).
  tmux_->send_literal("parser");
  ASSERT_TRUE(popup_shows({"History search: parser", "> fix the parser tests", "  explain the parser module"}))
      << dump();
  const std::string before = settled();
  tmux_->send_keys({"Up"});
  EXPECT_EQ(settled(), before) << "Up at the top changes nothing";
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(popup_shows({"History search: parser", "  fix the parser tests", "> explain the parser module"}))
      << "Down moves\n" << dump();

  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("History search: ")) << dump();
  EXPECT_TRUE(prompt_holds("explain the parser module")) << dump();
  const std::size_t answers = count_of(tmux_->screen(), "Parser explained");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("(Parser explained(.|\n)*){" + std::to_string(answers + 1) + "}"), 15s))
      << "Enter sends it\n" << dump();
  ASSERT_TRUE(tmux_->wait_for(std::regex("─\n *\n─"))) << "the prompt is empty again\n" << dump();

  // Esc gives back the draft typed before the popup opened.
  tmux_->send_literal("my half typed draft");
  ASSERT_TRUE(prompt_holds("my half typed draft")) << dump();
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(wait("History search: "));
  EXPECT_TRUE(tmux_->wait_gone("my half typed draft")) << "the draft is parked while the popup is open\n" << dump();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("History search: ")) << dump();
  EXPECT_TRUE(prompt_holds("my half typed draft")) << dump();
  tmux_->send_keys({"C-u"});
  ASSERT_TRUE(tmux_->wait_gone("my half typed draft")) << dump();

  // A shell command comes back in the shell mode it was run in.
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(wait("History search: "));
  tmux_->send_literal("shellmark");
  ASSERT_TRUE(popup_shows({"History search: shellmark", "> echo shellmark"})) << dump();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("History search: ")) << dump();
  EXPECT_TRUE(wait("Shell Mode (invisible to agent)")) << dump();
  EXPECT_TRUE(prompt_holds("echo shellmark")) << dump();
}

TEST_F(history_search_tmux, AFewRowsHighTheTerminalShowsTheOneRowForm) {
  earlier_session();
  start();
  tmux_->resize(120, 5);
  settled();
  tmux_->send_keys({"C-r"});
  EXPECT_TRUE(wait("History:   fix the parser tests")) << tmux_->screen();
  tmux_->send_literal("notes");
  EXPECT_TRUE(wait("History: notes  write the release notes")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  EXPECT_TRUE(tmux_->wait_gone("History: ")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

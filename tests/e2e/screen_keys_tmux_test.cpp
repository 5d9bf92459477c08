// The real `ostrawind` in tmux, against the real daemon and the scripted provider: the screen's
// keys and mouse as a person uses them. Paging and the wheel move a long answer, the sidebar
// opens and closes from its key and its strip, and a click on a pane header folds that pane.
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

// Sixty paragraphs: far more than one screen.
std::string long_answer() {
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "paragraph " + std::to_string(100 + i) + (i < 60 ? "\\n\\n" : "");
  return text;
}

std::string config() {
  return scripted_config("        - {matcher: {exact: long}, response: {text: \"" + long_answer() + "\"}}\n"
                         "        - {matcher: {exact: link}, response: {text: \"see https://example.com/docs here\"}}\n");
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

// Row and column of the first cell of `text` on the screen.
std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line); ++row) {
    if (const auto at = line.find(text); at != std::string::npos) {
      // Columns count characters, not bytes: the sidebar's edge is a multi-byte glyph.
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      return std::pair{row, column};
    }
  }
  return std::nullopt;
}

class screen_keys_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    session_history::testing::spit(project() / ".ostrawind" / "config.yaml", config());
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

  void start(std::uint16_t columns = 120, std::uint16_t rows = 40) { start_in(project(), columns, rows); }
  // `launcher` goes before the binary (an `env` prefix).
  void start_in(const fs::path& dir, std::uint16_t columns = 120, std::uint16_t rows = 40, std::string launcher = "") {
    const std::string script =
        "cd " + quoted(dir) + " && " + launcher + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, columns, rows});
  }
  bool wait_attached() const {
    if (tmux_->wait_for(std::regex("perms: "), 20s)) return true;
    std::fprintf(stderr, "the interface never attached; the screen was:\n%s\n", tmux_->screen().c_str());
    return false;
  }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }
  // Waits until the screen does (or does not) show `text`.
  bool until(std::string_view text, bool present = true) const {
    for (int i = 0; i < 500; ++i) {
      if (shows(text) == present) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "waited for %s\"%.*s\"; the screen was:\n%s\n", present ? "" : "no ",
                 static_cast<int>(text.size()), text.data(), tmux_->screen().c_str());
    return false;
  }
  std::vector<std::string> screen_rows() const {
    std::vector<std::string> rows;
    std::istringstream lines(tmux_->screen());
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    return rows;
  }
  // The character at `column` of a captured row (columns count code points).
  static std::string cell(const std::string& row, int column) {
    int at = 0;
    for (std::size_t i = 0; i < row.size();) {
      std::size_t n = 1;
      while (i + n < row.size() && (static_cast<unsigned char>(row[i + n]) & 0xC0) == 0x80) ++n;
      if (at++ == column) return row.substr(i, n);
      i += n;
    }
    return " ";  // capture-pane drops trailing blanks
  }
  void quit() const {
    tmux_->send_keys({"C-c"});
    ASSERT_TRUE(until("again to quit."));
    tmux_->send_keys({"C-c"});
    ASSERT_TRUE(until("Confirm quit"));
    tmux_->send_literal("1");
    ASSERT_TRUE(until("exit=0"));
  }

  fs::path data_;
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(screen_keys_tmux, PagingAndTheWheelMoveALongAnswer) {
  start();
  ASSERT_TRUE(wait_attached());
  tmux_->send_literal("long");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(until("paragraph 160"));
  ASSERT_FALSE(shows("paragraph 101")) << "the answer is longer than the screen";

  tmux_->send_keys({"S-PPage"});
  ASSERT_TRUE(until("click to jump to end")) << "scrolled away from the end";
  EXPECT_FALSE(shows("paragraph 160"));
  for (int i = 0; i < 6; ++i) tmux_->send_keys({"S-PPage"});
  ASSERT_TRUE(until("paragraph 101")) << "paging stops at the oldest line";

  tmux_->send_keys({"S-NPage"});
  ASSERT_TRUE(until("paragraph 101", false));
  // Wheel notches over the conversation, three lines each, back to the end.
  for (int i = 0; i < 40; ++i) tmux_->send_bytes(sgr(65, 10, 10));
  ASSERT_TRUE(until("paragraph 160"));
  EXPECT_TRUE(until("click to jump to end", false)) << "back at the end the view follows it";

  tmux_->send_bytes(sgr(64, 10, 10));
  ASSERT_TRUE(until("click to jump to end"));
  tmux_->send_bytes(sgr(0, 10, 10) + sgr(0, 10, 10, 'm'));
  const auto bar = find_on_screen(tmux_->screen(), "click to jump to end");
  ASSERT_TRUE(bar);
  tmux_->send_bytes(sgr(0, bar->second + 2, bar->first) + sgr(0, bar->second + 2, bar->first, 'm'));
  EXPECT_TRUE(until("click to jump to end", false)) << "a click on the jump bar goes to the end";
  EXPECT_TRUE(shows("paragraph 160"));
  quit();
}

TEST_F(screen_keys_tmux, SidebarKeyStripAndPaneHeader) {
  start();
  ASSERT_TRUE(wait_attached());
  ASSERT_TRUE(until("No todos")) << "120 columns: the sidebar is open";

  tmux_->send_keys({"C-F1"});
  ASSERT_TRUE(until("No todos", false)) << "the sidebar key collapses it";
  tmux_->send_keys({"C-F1"});
  ASSERT_TRUE(until("No todos"));

  // A click on the todos header folds the pane; another opens it.
  auto header = find_on_screen(tmux_->screen(), "Todos");
  ASSERT_TRUE(header) << tmux_->screen();
  tmux_->send_bytes(sgr(0, header->second, header->first) + sgr(0, header->second, header->first, 'm'));
  ASSERT_TRUE(until("No todos", false));
  tmux_->send_bytes(sgr(0, header->second, header->first) + sgr(0, header->second, header->first, 'm'));
  ASSERT_TRUE(until("No todos"));

  // Ctrl+F4 is the todos pane's own key.
  tmux_->send_keys({"C-F4"});
  ASSERT_TRUE(until("No todos", false));
  tmux_->send_keys({"C-F4"});
  ASSERT_TRUE(until("No todos"));

  // The strip at the sidebar's edge collapses it too; on the collapsed strip it opens again.
  const auto todos = find_on_screen(tmux_->screen(), "No todos");
  ASSERT_TRUE(todos);
  const int strip = 80;  // 120 columns, a 40-column sidebar on the right
  tmux_->send_bytes(sgr(0, strip, todos->first) + sgr(0, strip, todos->first, 'm'));
  ASSERT_TRUE(until("No todos", false));
  tmux_->send_bytes(sgr(0, 119, 5) + sgr(0, 119, 5, 'm'));
  EXPECT_TRUE(until("No todos")) << "the collapsed strip opens it";

  // A click in the prompt puts the cursor where it fell.
  tmux_->send_literal("hello world");
  ASSERT_TRUE(until("hello world"));
  const auto typed = find_on_screen(screen_rows().at(37), "world");
  ASSERT_TRUE(typed) << tmux_->screen();
  tmux_->send_bytes(sgr(0, typed->second, 37) + sgr(0, typed->second, 37, 'm'));
  tmux_->send_literal("X");
  ASSERT_TRUE(until("hello Xworld"));
  tmux_->send_keys({"C-u"});
  ASSERT_TRUE(until("hello Xworld", false));

  // The status line's model label starts the model-option command.
  const auto model = find_on_screen(screen_rows().at(39), "model: tiny");  // the sidebar names it too
  ASSERT_TRUE(model) << tmux_->screen();
  tmux_->send_bytes(sgr(0, model->second + 2, 39) + sgr(0, model->second + 2, 39, 'm'));
  ASSERT_TRUE(until("/model-option"));
  EXPECT_EQ(find_on_screen(tmux_->screen(), "/model-option")->first, 37) << "in the prompt";
  quit();
}

// A double-click in the prompt copies it with OSC 52, which tmux (told to accept it) keeps as
// a paste buffer; the program runs as it would outside tmux (no TMUX), so the sequence goes
// out plainly. The permission label refuses to open over a typed prompt.
TEST_F(screen_keys_tmux, PromptDoubleClickReachesTheTerminalClipboard) {
  start_in(project(), 120, 40, "env -u TMUX ");
  ASSERT_TRUE(wait_attached());
  ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  tmux_->send_literal("copy me please");
  ASSERT_TRUE(until("copy me please"));
  const auto typed = find_on_screen(screen_rows().at(37), "me");
  ASSERT_TRUE(typed) << tmux_->screen();
  const std::string press = sgr(0, typed->second, 37), release = sgr(0, typed->second, 37, 'm');
  tmux_->send_bytes(press + release + press + release);
  ASSERT_TRUE(until("Copy prompt - 1 lines"));
  std::string buffer;
  for (int i = 0; i < 250 && buffer != "copy me please"; ++i) {
    buffer = tmux_->tmux({"show-buffer"}).output;
    if (buffer != "copy me please") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(buffer, "copy me please") << "the terminal received the copy";

  // A click on the flash dismisses it and the segments come back.
  tmux_->send_bytes(sgr(0, 5, 39) + sgr(0, 5, 39, 'm'));
  ASSERT_TRUE(until("perms: "));
  const auto perms = find_on_screen(screen_rows().at(39), "perms:");
  ASSERT_TRUE(perms) << tmux_->screen();
  tmux_->send_bytes(sgr(0, perms->second + 1, 39) + sgr(0, perms->second + 1, 39, 'm'));
  ASSERT_TRUE(until("Permissions typeahead only opens from an empty prompt."));
  EXPECT_TRUE(shows("copy me please")) << "the typed prompt stays";

  // A link in the answer: the first click selects it, the second copies its destination.
  tmux_->send_keys({"End"});
  tmux_->send_keys({"C-u"});
  ASSERT_TRUE(until("copy me please", false));
  tmux_->send_literal("link");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(until("see https://example.com/docs here"));
  const auto link = find_on_screen(tmux_->screen(), "example.com/docs");
  ASSERT_TRUE(link) << tmux_->screen();
  const std::string link_click = sgr(0, link->second, link->first) + sgr(0, link->second, link->first, 'm');
  tmux_->send_bytes(link_click);
  ASSERT_TRUE(until("link selected. Click again to copy (https://example.com/docs)"));
  // Past the double-click window the next click selects again; the one right after copies.
  std::this_thread::sleep_for(500ms);
  tmux_->send_bytes(link_click + link_click);
  ASSERT_TRUE(until("copied https://example.com/docs to clipboard"));
  buffer.clear();
  for (int i = 0; i < 250 && buffer != "https://example.com/docs"; ++i) {
    buffer = tmux_->tmux({"show-buffer"}).output;
    if (buffer != "https://example.com/docs") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(buffer, "https://example.com/docs");
  quit();
}

// The frame's regions on a real terminal: the 120×40 split, mini mode at 70 columns with its
// gutter opening the sidebar over the conversation, and odd sizes that must not stop it.
TEST_F(screen_keys_tmux, LayoutRegionsAndOddSizes) {
  start();
  ASSERT_TRUE(wait_attached());
  ASSERT_TRUE(until("No todos"));
  {
    const std::vector<std::string> rows = screen_rows();
    ASSERT_EQ(rows.size(), 40u) << tmux_->screen();
    EXPECT_NE(rows[39].find("perms: standard"), std::string::npos) << "status row 39: " << rows[39];
    EXPECT_TRUE(rows[36].starts_with("\u2500") && rows[38].starts_with("\u2500")) << "the prompt's rules on 36 and 38";
    for (int y = 0; y < 36; ++y) {
      EXPECT_EQ(cell(rows[y], 80), "\u2502") << "the sidebar's edge at x = 80 on row " << y;
    }
    EXPECT_EQ(cell(rows[36], 80), "\u2500") << "the sidebar stops above the prompt block";
    EXPECT_EQ(cell(rows[6], 82) + cell(rows[6], 83), "Fl") << "its panes 40 wide from x = 82: " << rows[6];
  }

  tmux_->resize(70, 30);
  ASSERT_TRUE(until("No todos", false)) << "70 columns: mini mode, the sidebar folded into the gutter";
  {
    const std::vector<std::string> rows = screen_rows();
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_TRUE(rows[27].ends_with(" |<")) << "the gutter on the prompt row: " << rows[27];
  }
  tmux_->send_bytes(sgr(0, 68, 27) + sgr(0, 68, 27, 'm'));
  ASSERT_TRUE(until("No todos")) << "the gutter opens the sidebar over the conversation";
  {
    const std::vector<std::string> rows = screen_rows();
    EXPECT_EQ(cell(rows[2], 30), "\u2502") << "40 columns at x = 30: " << rows[2];
  }
  tmux_->send_literal("a");
  ASSERT_TRUE(until("No todos", false)) << "typing hides the overlay";

  // Odd sizes: each draws without stopping the interface.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{10, 3}, {1, 1}, {3, 200}, {200, 1}, {10, 3}}) {
    tmux_->resize(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    std::this_thread::sleep_for(200ms);
  }
  // A loaded machine may still be drawing the last size.
  for (int i = 0; i < 500; ++i) {
    const std::vector<std::string> rows = screen_rows();
    if (rows.size() == 3 && rows[0].starts_with("\u2500") && rows[1].ends_with(" |<") &&
        rows[2].find("/...") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }
  {
    const std::vector<std::string> rows = screen_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].starts_with("\u2500")) << "10x3: the rule on row 0";
    EXPECT_TRUE(rows[1].ends_with(" |<")) << "the prompt row with a 3-column gutter: " << rows[1];
    EXPECT_NE(rows[2].find("/..."), std::string::npos) << "the status row: " << rows[2];
  }
  tmux_->resize(120, 40);
  ASSERT_TRUE(until("perms: standard"));
  EXPECT_TRUE(until("No todos"));
  quit();
}

// A working directory whose name holds a screen clear, a CSI introducer, a right-to-left
// override and a tab: the status line shows it without letting any of it reach the terminal.
TEST_F(screen_keys_tmux, HostileWorkingDirectoryStaysText) {
  const fs::path dir = project() / "evil\x1b[2J\xc2\x9b\xe2\x80\xaeX\tY";
  fs::create_directories(dir / ".ostrawind");
  session_history::testing::spit(dir / ".ostrawind" / "config.yaml", config());
  start_in(dir);
  ASSERT_TRUE(wait_attached());
  ASSERT_TRUE(until("No todos"));
  const std::vector<std::string> rows = screen_rows();
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_NE(rows[0].find("created session"), std::string::npos) << "nothing cleared the screen: " << rows[0];
  const std::string& status = rows[39];
  EXPECT_NE(status.find("evil"), std::string::npos) << status;
  EXPECT_EQ(status.find('\x1b'), std::string::npos);
  EXPECT_EQ(status.find("\xc2\x9b"), std::string::npos) << "no C1 introducer";
  EXPECT_EQ(status.find('\t'), std::string::npos);
  EXPECT_NE(status.find("\xef\xbf\xbd"), std::string::npos) << "control characters show as U+FFFD: " << status;
  quit();
}

}  // namespace
}  // namespace ow::e2e

// The todo viewer in the real terminal interface against the real daemon, in tmux: the scripted
// provider makes the todos; /todo opens the viewer, the keys move, copy and delete (the
// confirmation opens on Cancel, a todo another depends on is refused), Esc closes it, a click on a
// sidebar todo opens it again, and the two panes' scrollbars follow a drag.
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

// #1 in progress, #2 waiting on #1, #3 done.
constexpr std::string_view kThreeTodos =
    "        - {matcher: {exact: \"make todos\"}, count: 1, response: {tool_use: {calls: ["
    "{id: t1, name: todo_create, input: {title: first, description: x}}, "
    "{id: t2, name: todo_create, input: {title: second, description: y, dependencies: [1]}}, "
    "{id: t3, name: todo_create, input: {title: third, description: z}}, "
    "{id: t4, name: todo_update, input: {id: 1, status: in_progress}}, "
    "{id: t5, name: todo_update, input: {id: 3, status: done}}]}}}\n"
    "        - {matcher: {history_contains: \"make todos\"}, response: {text: \"Todos made.\"}}\n";

// More todos than the list shows, the first with more description than the details show.
std::string many_todos_rules() {
  std::string words;
  for (int i = 1; i <= 400; ++i) words += "word" + std::to_string(i) + " ";
  words += "finalword";
  std::string calls = "{id: m1, name: todo_create, input: {title: t1, description: \"" + words + "\"}}";
  for (int i = 2; i <= 30; ++i) {
    calls += ", {id: m" + std::to_string(i) + ", name: todo_create, input: {title: t" + std::to_string(i) +
             ", description: d}}";
  }
  return "        - {matcher: {exact: \"make many\"}, count: 1, response: {tool_use: {calls: [" + calls + "]}}}\n" +
         "        - {matcher: {history_contains: \"make many\"}, response: {text: \"Todos made.\"}}\n";
}

// The screen's rows, and the glyph at a cell of one (columns counted in code points).
std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> out;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

std::vector<std::string> glyphs(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80 && !out.empty()) {
      out.back() += line[i];
    } else {
      out.emplace_back(1, line[i]);
    }
  }
  return out;
}

std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  const std::vector<std::string> rows = rows_of(screen);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    if (const auto at = rows[row].find(text); at != std::string::npos) {
      return std::pair{static_cast<int>(glyphs(rows[row].substr(0, at)).size()), static_cast<int>(row)};
    }
  }
  return std::nullopt;
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

class todo_viewer_tmux : public ::testing::Test, public SpawnTree {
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

  // The configuration and the permission rules in the user's layer.
  void start(std::string_view rules, std::uint16_t columns, std::uint16_t rows) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules));
    spit(dir_ / "xdg/config/ostrawind/permissions.yaml",
         "version: 2\nallow: [{tool: todo_create}, {tool: todo_update}]\n");
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, columns, rows});
    ASSERT_TRUE(wait("created session"));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void keys(std::initializer_list<std::string> names) const { tmux_->send_keys(names); }
  // The slash line typed and submitted as it is (Esc closes the typeahead that would take
  // the Enter).
  void command(std::string_view line) const {
    tmux_->send_literal(line);
    ASSERT_TRUE(wait("Accept")) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(tmux_->wait_gone("Accept")) << tmux_->screen();
    keys({"Enter"});
  }
  std::string buffer_when(std::string_view expected) const {
    std::string buffer;
    for (int i = 0; i < 250; ++i) {
      const auto shown = tmux_->tmux({"show-buffer"});
      buffer = shown.status == 0 ? shown.output : std::string();
      if (buffer == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return buffer;
  }
  void click(std::pair<int, int> at) const {
    tmux_->send_bytes(sgr(0, at.first, at.second) + sgr(0, at.first, at.second, 'm'));
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(todo_viewer_tmux, OpensMovesCopiesDeletesAndCloses) {
  start(kThreeTodos, 150, 45);
  command("/todo");
  ASSERT_TRUE(wait("No todos to view")) << tmux_->screen();
  // The refused command stays in the prompt.
  keys({"BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  ASSERT_TRUE(tmux_->wait_gone("Slash Mode")) << tmux_->screen();

  submit("make todos");
  ASSERT_TRUE(wait("Todos made.", 30s)) << tmux_->screen();
  command("/todo");
  ASSERT_TRUE(wait("Select Todo")) << tmux_->screen();
  ASSERT_TRUE(wait("[✓] #3 third")) << tmux_->screen();
  // In progress first, done last; the first is selected.
  const std::string opened = tmux_->screen();
  const auto one = find_on_screen(opened, "[>] #1 first"), two = find_on_screen(opened, "[ ] #2 second"),
             three = find_on_screen(opened, "[✓] #3 third");
  ASSERT_TRUE(one && two && three) << opened;
  EXPECT_LT(one->second, two->second);
  EXPECT_LT(two->second, three->second);
  EXPECT_TRUE(wait("first (in progress)")) << opened;
  EXPECT_TRUE(wait("[Up]/[Down] Select Todo")) << opened;

  // Down: the waiting todo's details with its dependency as a link; a click on the link
  // selects the todo it names.
  keys({"Down"});
  ASSERT_TRUE(wait("second (pending)")) << tmux_->screen();
  ASSERT_TRUE(wait("Dependencies:")) << tmux_->screen();
  const auto link = find_on_screen(tmux_->screen(), "#1: first (in progress)");
  ASSERT_TRUE(link) << tmux_->screen();
  click(*link);
  ASSERT_TRUE(tmux_->wait_gone("second (pending)")) << tmux_->screen();
  EXPECT_TRUE(wait("  none")) << tmux_->screen();
  keys({"Down"});
  ASSERT_TRUE(wait("second (pending)")) << tmux_->screen();

  // Ctrl+Y copies the selected todo; a plain "y" does nothing.
  keys({"y"});
  keys({"C-y"});
  ASSERT_TRUE(wait("Copied selected todo")) << tmux_->screen();
  const std::string record = "Title: second\nStatus: pending\nDescription: y\nDependencies: #1: first (in progress)";
  EXPECT_EQ(buffer_when(record), record);

  // Delete opens the confirmation on Cancel: Enter deletes nothing.
  keys({"DC"});
  ASSERT_TRUE(wait("Delete todo #2?")) << tmux_->screen();
  EXPECT_TRUE(wait("> [2] Cancel")) << tmux_->screen();
  EXPECT_TRUE(wait("  [1] Delete")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_gone("Delete todo #2?")) << tmux_->screen();
  EXPECT_TRUE(wait("[ ] #2 second")) << tmux_->screen();

  // #1, which #2 depends on, is refused by the daemon.
  keys({"Up"});
  ASSERT_TRUE(wait("first (in progress)")) << tmux_->screen();
  keys({"DC"});
  ASSERT_TRUE(wait("Delete todo #1?")) << tmux_->screen();
  keys({"1"});
  ASSERT_TRUE(wait("Delete failed: Todo has dependents: #2")) << tmux_->screen();
  EXPECT_TRUE(wait("[>] #1 first")) << tmux_->screen();
  EXPECT_TRUE(wait("[ ] #2 second")) << tmux_->screen();

  // #2 has no dependents: deleted, its row gone and the selection on the todo now at its row.
  keys({"Down"});
  ASSERT_TRUE(wait("second (pending)")) << tmux_->screen();
  keys({"DC"});
  ASSERT_TRUE(wait("Delete todo #2?")) << tmux_->screen();
  keys({"1"});
  ASSERT_TRUE(wait("Deleted todo #2")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_gone("#2 second")) << tmux_->screen();
  EXPECT_TRUE(wait("third (done)")) << tmux_->screen();

  // Esc closes the viewer; a click on the sidebar's todo opens it on that todo.
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Todo")) << tmux_->screen();
  ASSERT_TRUE(wait("#1 first")) << tmux_->screen();
  const auto sidebar = find_on_screen(tmux_->screen(), "#1 first");
  ASSERT_TRUE(sidebar) << tmux_->screen();
  click(*sidebar);
  ASSERT_TRUE(wait("Select Todo")) << tmux_->screen();
  EXPECT_TRUE(wait("first (in progress)")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Todo")) << tmux_->screen();
}

TEST_F(todo_viewer_tmux, PaneScrollbarsFollowADrag) {
  start(many_todos_rules(), 150, 30);
  submit("make many");
  ASSERT_TRUE(wait("Todos made.", 30s)) << tmux_->screen();
  command("/todo");
  ASSERT_TRUE(wait("Select Todo")) << tmux_->screen();
  ASSERT_TRUE(wait("t1 (pending)")) << tmux_->screen();
  ASSERT_TRUE(wait("[ ] #1 t1")) << tmux_->screen();

  // The panes' frames: the top border row holds both titles; each pane's scrollbar is the
  // column left of its top-right corner, over the rows down to its bottom-right corner.
  const std::vector<std::string> rows = rows_of(tmux_->screen());
  const auto title = find_on_screen(tmux_->screen(), " Details ");
  ASSERT_TRUE(title) << tmux_->screen();
  const std::vector<std::string> top = glyphs(rows[title->second]);
  std::vector<int> corners;
  for (std::size_t x = 0; x < top.size(); ++x) {
    if (top[x] == "┐") corners.push_back(static_cast<int>(x));
  }
  ASSERT_GE(corners.size(), 2U) << rows[title->second];
  const int list_bar = corners[0] - 1, details_bar = corners[1] - 1;
  const int first_row = title->second + 1;
  int last_row = first_row;
  while (static_cast<std::size_t>(last_row + 1) < rows.size()) {
    const std::vector<std::string> g = glyphs(rows[last_row + 1]);
    if (static_cast<std::size_t>(corners[0]) < g.size() && g[corners[0]] == "┘") break;
    ++last_row;
  }
  ASSERT_GT(last_row, first_row + 2) << tmux_->screen();
  EXPECT_EQ(glyphs(rows[first_row])[list_bar], "█") << "the list's thumb at the top\n" << tmux_->screen();
  EXPECT_EQ(glyphs(rows[first_row])[details_bar], "█") << "the details' thumb at the top\n" << tmux_->screen();

  // The details' bar dragged to its last row: the description's end comes into view.
  EXPECT_EQ(tmux_->screen().find("finalword"), std::string::npos);
  tmux_->send_bytes(sgr(0, details_bar, first_row) + sgr(32, details_bar, (first_row + last_row) / 2) +
                    sgr(32, details_bar, last_row) + sgr(0, details_bar, last_row, 'm'));
  ASSERT_TRUE(wait("finalword")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("t1 (pending)")) << "the details' head scrolled away\n" << tmux_->screen();

  // The list's bar pressed on its last row: the last todos come into view, the selection with
  // them (#1 scrolled out, so the nearest row shown is selected).
  EXPECT_EQ(tmux_->screen().find("#30 t30"), std::string::npos) << tmux_->screen();
  click({list_bar, last_row});
  ASSERT_TRUE(wait("[ ] #30 t30")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("[ ] #1 t1")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex(R"(t[0-9]+ \(pending\))"))) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_gone("finalword")) << "another todo's details\n" << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Todo")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e

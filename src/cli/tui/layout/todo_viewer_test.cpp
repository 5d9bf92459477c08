#include "cli/tui/layout/todo_viewer.hpp"

#include <gtest/gtest.h>

#include "cli/tui/state/app_state.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::todo_viewer_test {
namespace {

namespace tk = ::ow::tui;
using core::TodoStatus;
using tui_theme::ThemeToken;

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

std::string screen(const tk::Buffer& b) {
  std::string out;
  for (std::uint16_t y = b.area().y; y < b.area().bottom(); ++y) out += row_text(b, y) + "\n";
  return out;
}

core::TodoSnapshot todo(std::uint64_t id, TodoStatus status, std::string title, std::vector<std::uint64_t> deps = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = std::move(title);
  t.status = status;
  t.dependencies = std::move(deps);
  t.emitted_at = base::Timestamp{static_cast<std::int64_t>(id), 0};
  return t;
}

struct Viewer {
  AppState s;
  tk::Rect window;
  tk::Buffer buffer;
  explicit Viewer(tk::Rect w) : window(w), buffer(w) {
    s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  }
  void draw() {
    buffer = tk::Buffer(window);
    render_todo_viewer(s, window, buffer, s.theme, {});
  }
  // The style of the first cell of the list row that shows `text`.
  struct Look {
    std::optional<tk::Color> fg;
    bool reversed = false;
    friend bool operator==(const Look&, const Look&) = default;
  };
  std::optional<Look> style_of(std::string_view text) const {
    for (std::uint16_t y = 0; y < window.height; ++y) {
      const auto at = row_text(buffer, y).find(text);
      if (at == std::string::npos) continue;
      // Column of the found byte offset, counting code points.
      std::uint16_t x = 0;
      const std::string row = row_text(buffer, y);
      for (std::size_t i = 0; i < at; ++i) x += (static_cast<unsigned char>(row[i]) & 0xC0) != 0x80;
      const tk::Cell& cell = buffer.at(x, y);
      return Look{cell.fg, cell.modifier.contains(tk::Modifier::kReversed)};
    }
    return std::nullopt;
  }
  Look token(ThemeToken t, bool reversed = false) const { return Look{s.theme.to_style(t).fg, reversed}; }
};

TEST(TodoViewer, RowsDetailsAndSelection) {
  Viewer v({0, 0, 100, 20});
  v.s.todos = {todo(1, TodoStatus::in_progress, "first"), todo(2, TodoStatus::pending, "second", {1}),
               todo(3, TodoStatus::done, "third", {2}), todo(4, TodoStatus::pending, "fourth", {9})};
  v.s.todo_viewer_selected = 2;
  v.draw();
  const std::string text = screen(v.buffer);
  for (const char* expected : {"Todo", "Todos", "Details", "[>] #1 first", "[ ] #2 second", "[ ] #4 fourth", "[✓] #3 third",
                               "second (pending)", "Dependencies:", "#1: first (in progress)", "Select Todo"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_LT(text.find("#4 fourth"), text.find("#3 third")) << "done last";
  // The selected row reversed in the accent role; a done todo with an open dependency in body; a
  // todo waiting on a missing dependency dim; the dependency a link.
  EXPECT_EQ(v.style_of("[ ] #2"), v.token(ThemeToken::accent, true));
  EXPECT_EQ(v.style_of("[✓] #3"), v.token(ThemeToken::body));
  EXPECT_EQ(v.style_of("[ ] #4"), v.token(ThemeToken::dim));
  EXPECT_EQ(v.style_of("[>] #1"), v.token(ThemeToken::body));
  EXPECT_EQ(v.style_of("#1: first"), v.token(ThemeToken::link));
  // The link records the todo it selects.
  bool linked = false;
  for (const auto& region : v.s.viewport.hit_map.regions()) {
    linked = linked || (region.target.kind == HitTargetKind::TodoLink && region.target.second == 1);
  }
  EXPECT_TRUE(linked);
}

TEST(TodoViewer, NoSelectionAndEmptyList) {
  Viewer v({0, 0, 80, 12});
  v.s.todos = {todo(1, TodoStatus::pending, "only")};
  v.draw();
  EXPECT_EQ(v.style_of("[ ] #1 only"), v.token(ThemeToken::body)) << "not highlighted without a selection";
  EXPECT_EQ(v.style_of("No todo selected"), v.token(ThemeToken::warning));

  v.s.todos.clear();
  v.draw();
  EXPECT_EQ(v.style_of("No todos"), v.token(ThemeToken::muted));
}

TEST(TodoViewer, DeleteConfirmationOnlyWhereItFits) {
  struct Row {
    const char* name;
    tk::Rect window;
    bool box;
  };
  const Row rows[] = {
      {"wide enough", {0, 0, 90, 20}, true},
      {"a 23-column content area", {0, 0, 25, 20}, false},
      {"a 6-row content area", {0, 0, 90, 8}, false},
  };
  for (const Row& r : rows) {
    Viewer v(r.window);
    v.s.todos = {todo(5, TodoStatus::pending, "doomed")};
    v.s.todo_viewer_selected = 5;
    v.s.todo_delete_pending = 5;
    v.s.todo_delete_choice = 1;
    v.draw();
    const std::string text = screen(v.buffer);
    EXPECT_EQ(text.find("Delete todo #5?") != std::string::npos, r.box) << r.name << "\n" << text;
    if (r.box) {
      EXPECT_NE(text.find("  [1] Delete"), std::string::npos) << text;
      EXPECT_NE(text.find("> [2] Cancel"), std::string::npos) << text;
      EXPECT_NE(text.find("[Up]/[Down] Select  [Enter] Choose  [Esc] Close"), std::string::npos) << text;
    }
  }
}

TEST(TodoViewer, ListScrollFollowsTheSelection) {
  Viewer v({0, 0, 80, 8});  // four visible rows
  for (std::uint64_t id = 1; id <= 10; ++id) v.s.todos.push_back(todo(id, TodoStatus::pending, "t"));
  v.s.todo_viewer_selected = 9;
  v.draw();
  EXPECT_EQ(v.s.todo_viewer_scroll, 8U + 1 - 4) << "the ninth row last of four";
  EXPECT_NE(screen(v.buffer).find("#9 t"), std::string::npos);
  v.s.todo_viewer_selected = 2;
  v.draw();
  EXPECT_EQ(v.s.todo_viewer_scroll, 1U);
}

TEST(TodoViewer, PaneScrollbarsOnlyWhenThePaneOverflows) {
  struct Row {
    const char* name;
    std::uint16_t height;
    std::uint64_t todos;
    bool bars;
  };
  const Row rows[] = {
      {"ten rows and eight detail lines in four visible rows", 8, 10, true},
      {"everything fits", 30, 3, false},
  };
  for (const Row& r : rows) {
    Viewer v({0, 0, 80, r.height});
    for (std::uint64_t id = 1; id <= r.todos; ++id) v.s.todos.push_back(todo(id, TodoStatus::pending, "t"));
    v.s.todo_viewer_selected = r.todos - 1;
    v.draw();
    std::vector<LayoutHitMap::Region> bars;
    for (const auto& region : v.s.viewport.hit_map.regions()) {
      const HitTargetKind k = region.target.kind;
      if (k == HitTargetKind::TodoViewerListScrollbar || k == HitTargetKind::TodoViewerDetailsScrollbar) bars.push_back(region);
    }
    const std::string text = screen(v.buffer);
    if (!r.bars) {
      EXPECT_TRUE(bars.empty()) << r.name;
      EXPECT_EQ(text.find("█"), std::string::npos) << r.name << "\n" << text;
      continue;
    }
    ASSERT_EQ(bars.size(), 2U) << r.name;
    // The list: inside the border of the 29-column pane, over its four rows, carrying the row
    // count; the hit test finds the bar rather than the row under it.
    const auto& list = bars[0];
    EXPECT_EQ(list.target.kind, HitTargetKind::TodoViewerListScrollbar);
    EXPECT_EQ(list.rect, (tk::Rect{28, 2, 1, 4}));
    EXPECT_EQ(list.target.first, 10U);
    EXPECT_EQ(v.s.viewport.hit_map.hit_test(28, 3).kind, HitTargetKind::TodoViewerListScrollbar);
    EXPECT_EQ(v.s.viewport.hit_map.hit_test(27, 3).kind, HitTargetKind::TodoViewerRow);
    // Row nine last of four: scroll 5 of 6, a one-row thumb on the track's third row.
    std::string column;
    for (std::uint16_t y = 2; y < 6; ++y) column += v.buffer.at(28, y).symbol.view();
    EXPECT_EQ(column, "││█│") << text;
    EXPECT_EQ(v.buffer.at(28, 4).fg, v.s.theme.to_style(ThemeToken::accent).fg);
    // The details: the last column of the details pane, carrying the line count.
    const auto& details = bars[1];
    EXPECT_EQ(details.target.kind, HitTargetKind::TodoViewerDetailsScrollbar);
    EXPECT_EQ(details.rect, (tk::Rect{77, 2, 1, 4}));
    ASSERT_TRUE(v.s.todo_detail_cache);
    EXPECT_EQ(details.target.first, v.s.todo_detail_cache->lines.size());
    EXPECT_EQ(std::string(v.buffer.at(77, 2).symbol.view()), "█") << "the details shown from the top";
  }
}

TEST(TodoViewer, WrappedDetailLinesKeepTheLinkPrefix) {
  const std::vector<core::TodoSnapshot> todos{todo(1, TodoStatus::pending, "a long dependency title"),
                                              todo(2, TodoStatus::pending, "b", {1})};
  const auto lines = wrapped_todo_detail_lines(todos, 2, 16);
  std::vector<std::string> linked;
  for (const auto& l : lines) {
    if (l.target == 1U) linked.push_back(l.text);
  }
  ASSERT_GE(linked.size(), 2U);
  for (const auto& l : linked) EXPECT_TRUE(l.starts_with("  ")) << l;
}

}  // namespace
}  // namespace ow::cli::tui::todo_viewer_test

// The open todo viewer's keys as the render loop dispatches them, against a scripted daemon:
// moving, copying, and the delete confirmation with the daemon's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/record/api.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/layout/todo_viewer.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/todo_viewer_keys.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"
#include "config/tui.hpp"
#include "core/wire/goal_bodies.hpp"
#include "tui_kit/input_decoder.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using ::ow::tui::KeyCode;
using ::ow::tui::KeyCodeKind;
using ::ow::tui::KeyEvent;
using ::ow::tui::KeyModifiers;

class TodoKeptClipboard final : public Clipboard {
 public:
  ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    kept = std::string(text);
    return ClipboardWriteOutcome{ClipboardWriteOutcome::SentByEscape{text.size()}};
  }
  std::string kept;
};

core::TodoSnapshot todo_row(std::uint64_t id, core::TodoStatus status, std::vector<std::uint64_t> deps = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = "t" + std::to_string(id);
  t.status = status;
  t.dependencies = std::move(deps);
  t.emitted_at = base::Timestamp{static_cast<std::int64_t>(id), 0};
  return t;
}

struct TodoViewerHarness {
  std::mutex mutex;
  std::vector<std::string> requests;
  FakeServer server{[this](const Recorded& r) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(r.method + " " + r.target);
    }
    if (r.method == "DELETE" && r.target == "/todos/1") {
      return testing::json_answer(409, rl::to_json(core::TodoDeleteConflictResponse{core::TodoDeleteConflictResponse::DependentsExist{
                                           "dependents_exist", "has dependents", {core::TodoDeleteDependent{2, "t2", core::TodoStatus::pending}}}}));
    }
    if (r.method == "DELETE") return testing::json_answer(204, "");
    return testing::json_answer(500, "{}");
  }};
  testing::Link link{server.url("")};
  config::TuiConfig config;
  StateRefreshRuntime refresh;
  TodoKeptClipboard clipboard;
  rt::Instant now{std::chrono::seconds(1000)};

  TodoViewerHarness() {
    // Display order: 1 (in progress), 3, 2 (waits on 1).
    link.state.todos = {todo_row(1, core::TodoStatus::in_progress), todo_row(2, core::TodoStatus::pending, {1}),
                        todo_row(3, core::TodoStatus::pending)};
    open_todo_viewer_on(link.state, 1);
  }
  AppState& s() { return link.state; }
  TerminalOutcome key(KeyEvent k) {
    TerminalContext c{link.state, config, link.tasks(), refresh, now, nullptr, &clipboard};
    return handle_terminal_event(c, TerminalAction{TerminalAction::FloatingWindowKey{k, FloatingWindow::TodoViewer}});
  }
  TerminalOutcome key(KeyCodeKind kind) { return key(KeyEvent{KeyCode(kind), KeyModifiers::kNone}); }
  TerminalOutcome ch(char32_t c, std::uint8_t modifiers = KeyModifiers::kNone) {
    return key(KeyEvent{KeyCode::character(c), modifiers});
  }
  // A frame of the viewer in `window`, with the window's own region as the screen records it.
  void draw(::ow::tui::Rect window) {
    AppState& st = link.state;
    st.viewport.hit_map.clear();
    st.viewport.hit_map.push_region(window, HitTarget::window(FloatingWindow::TodoViewer));
    ::ow::tui::Buffer buffer(window);
    render_todo_viewer(st, window, buffer, tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor),
                       config.keyboard);
  }
  // The bytes as the terminal sends them, through the real dispatch.
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    TerminalContext c{link.state, config, link.tasks(), refresh, now, nullptr, &clipboard};
    while (auto event = decoder.next()) handle_terminal_event(c, handle_event(link.state, config, *event, now));
  }
  std::string flash() const { return link.state.status_flash ? link.state.status_flash->text : ""; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

TEST(TodoViewerKeys, MoveScrollAndCopy) {
  TodoViewerHarness h;
  h.key(KeyCodeKind::Down);
  EXPECT_EQ(h.s().todo_viewer_selected, 3U);
  h.key(KeyCodeKind::PageDown);
  EXPECT_EQ(h.s().todo_detail_scroll, 3U);
  h.key(KeyCodeKind::Down);
  EXPECT_EQ(h.s().todo_viewer_selected, 2U);
  EXPECT_EQ(h.s().todo_detail_scroll, 0U) << "a new selection shows its details from the top";
  h.key(KeyCodeKind::Down);
  EXPECT_EQ(h.s().todo_viewer_selected, 2U) << "the last row stays";

  EXPECT_FALSE(h.ch(U'y').redraw) << "a plain y is not the copy key";
  EXPECT_TRUE(h.clipboard.kept.empty());
  h.ch(U'y', KeyModifiers::kCtrl);
  EXPECT_EQ(h.clipboard.kept, "Title: t2\nStatus: pending\nDescription: \nDependencies: #1: t1 (in progress)");
  EXPECT_EQ(h.flash(), "Copied selected todo");

  h.s().todo_viewer_selected.reset();
  h.ch(U'y', KeyModifiers::kCtrl);
  EXPECT_EQ(h.flash(), "No todo selected to copy");

  h.key(KeyCodeKind::Esc);
  EXPECT_EQ(h.s().floating_window, FloatingWindow::None);
}

TEST(TodoViewerKeys, DeleteConfirmationAndTheDaemonsAnswers) {
  TodoViewerHarness h;
  h.key(KeyCodeKind::Delete);
  EXPECT_EQ(h.s().todo_delete_pending, 1U);
  EXPECT_EQ(h.s().todo_delete_choice, 1U) << "opened on Cancel";
  h.key(KeyCodeKind::Enter);
  EXPECT_FALSE(h.s().todo_delete_pending) << "Enter on Cancel deletes nothing";
  h.key(KeyCodeKind::Delete);
  h.key(KeyCodeKind::Esc);
  EXPECT_FALSE(h.s().todo_delete_pending);
  EXPECT_EQ(h.s().floating_window, FloatingWindow::TodoViewer) << "Esc closed only the confirmation";
  h.key(KeyCodeKind::Delete);
  h.ch(U'2');
  EXPECT_FALSE(h.s().todo_delete_pending);
  EXPECT_TRUE(h.seen().empty());

  // A todo another depends on: refused with the dependents named.
  h.key(KeyCodeKind::Delete);
  h.ch(U'1');
  EXPECT_EQ(h.flash(), "Deleting todo #1");
  h.link.handle_until("TodoDeleted");
  EXPECT_EQ(h.flash(), "Delete failed: Todo has dependents: #2");
  EXPECT_EQ(h.s().todos.size(), 3U);

  // Down, Up to flip to Delete, Enter: deleted, the selection moved to the row it left.
  h.key(KeyCodeKind::Down);  // #3
  h.key(KeyCodeKind::Delete);
  h.key(KeyCodeKind::Down);
  EXPECT_EQ(h.s().todo_delete_choice, 0U);
  h.key(KeyCodeKind::Enter);
  h.link.handle_until("TodoDeleted");
  EXPECT_EQ(h.flash(), "Deleted todo #3");
  EXPECT_EQ(h.s().todo_viewer_selected, 2U);
  EXPECT_EQ(h.s().todos.size(), 2U);
  const auto seen = h.seen();
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[0], "DELETE /todos/1");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "DELETE /todos/3"), 1);
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

TEST(TodoViewerKeys, ScrollbarsFollowThePointer) {
  TodoViewerHarness h;
  h.s().todos.clear();
  for (std::uint64_t id = 1; id <= 10; ++id) h.s().todos.push_back(todo_row(id, core::TodoStatus::pending));
  open_todo_viewer_on(h.s(), 1);
  // 80 x 8: the list's bar at column 28 and the details' at column 77, both over rows 2 to 5.
  const ::ow::tui::Rect window{0, 0, 80, 8};
  h.draw(window);

  // The list's last row shows the last four todos; the selection moves onto the nearest of them.
  h.type(sgr(0, 28, 5));
  EXPECT_EQ(h.s().todo_viewer_scroll, 6U);
  EXPECT_EQ(h.s().todo_viewer_selected, 7U);
  // Dragged to the top (a drag is reported without a region; the frame decides), then released
  // on a row after slipping off the bar: the bar keeps the pointer, the row is not selected.
  h.type(sgr(32, 28, 2));
  EXPECT_EQ(h.s().todo_viewer_scroll, 0U);
  EXPECT_EQ(h.s().todo_viewer_selected, 4U);
  h.type(sgr(32, 10, 3) + sgr(0, 10, 3, 'm'));
  EXPECT_EQ(h.s().todo_viewer_scroll, 2U);
  EXPECT_EQ(h.s().todo_viewer_selected, 4U) << "#4 is still shown; #2, the row released on, is not selected";
  h.draw(window);
  EXPECT_EQ(h.s().todo_viewer_scroll, 2U) << "the drawing keeps the scroll the bar chose";

  // The details' bar: its last row shows the last lines.
  const auto& regions = h.s().viewport.hit_map.regions();
  const auto bar = std::ranges::find(regions, HitTargetKind::TodoViewerDetailsScrollbar,
                                     [](const LayoutHitMap::Region& r) { return r.target.kind; });
  ASSERT_NE(bar, regions.end());
  const std::uint32_t lines = bar->target.first;
  ASSERT_GT(lines, 4U);
  h.type(sgr(0, 77, 5) + sgr(0, 77, 5, 'm'));
  EXPECT_EQ(h.s().todo_detail_scroll, lines - 4);
  EXPECT_EQ(h.s().todo_viewer_selected, 4U);
  h.type(sgr(0, 77, 5) + sgr(32, 60, 2) + sgr(0, 60, 2, 'm'));
  EXPECT_EQ(h.s().todo_detail_scroll, 0U) << "dragged to the top off the bar's column";

  // The wheel on the list's bar moves the selection like the wheel on the list.
  h.draw(window);
  h.type(sgr(65, 28, 3));
  EXPECT_EQ(h.s().todo_viewer_selected, 5U);
  EXPECT_EQ(h.s().floating_window, FloatingWindow::TodoViewer);
}

TEST(TodoViewerKeys, APendingDeleteTakesTheKeysEvenWhenNotDrawn) {
  TodoViewerHarness h;
  h.key(KeyCodeKind::Delete);
  // No box is drawn in a narrow window, but Down still moves the confirmation's focus, not the list.
  h.key(KeyCodeKind::Down);
  EXPECT_EQ(h.s().todo_viewer_selected, 1U);
  EXPECT_EQ(h.s().todo_delete_choice, 0U);
}

}  // namespace
}  // namespace ow::cli::tui

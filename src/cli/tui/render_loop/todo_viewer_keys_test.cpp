// The open todo viewer's keys as the render loop dispatches them, against a scripted daemon:
// moving, copying, and the delete confirmation with the daemon's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/record/api.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/event_handler.hpp"
#include "cli/tui/render_loop/todo_viewer_keys.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"
#include "config/tui.hpp"
#include "core/wire/goal_bodies.hpp"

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
    return handle_terminal_event(c, TerminalAction{TerminalAction::FloatingWindowKey{k, kTodoViewerWindow}});
  }
  TerminalOutcome key(KeyCodeKind kind) { return key(KeyEvent{KeyCode(kind), KeyModifiers::kNone}); }
  TerminalOutcome ch(char32_t c, std::uint8_t modifiers = KeyModifiers::kNone) {
    return key(KeyEvent{KeyCode::character(c), modifiers});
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
  EXPECT_EQ(h.s().floating_window, kNoFloatingWindow);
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
  EXPECT_EQ(h.s().floating_window, kTodoViewerWindow) << "Esc closed only the confirmation";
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

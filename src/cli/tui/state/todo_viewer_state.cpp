#include "cli/tui/state/todo_viewer_state.hpp"

#include <algorithm>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/todo_projection.hpp"

namespace ow::cli::tui {

void open_todo_viewer_on(AppState& state, std::uint64_t id) {
  state.open_floating_window(FloatingWindow::TodoViewer);
  state.todo_viewer_selected = id;
  state.todo_detail_scroll = 0;
}

void retarget_todo_viewer(AppState& state, std::span<const core::TodoSnapshot> before) {
  const std::optional<std::uint64_t> previous = state.todo_viewer_selected;
  state.todo_viewer_selected = retarget_todo_selection(before, state.todos, previous);
  if (state.todo_viewer_selected != previous) state.todo_detail_scroll = 0;
  if (state.todo_delete_pending &&
      std::ranges::find(state.todos, *state.todo_delete_pending, &core::TodoSnapshot::id) == state.todos.end()) {
    state.todo_delete_pending.reset();
  }
}

}  // namespace ow::cli::tui

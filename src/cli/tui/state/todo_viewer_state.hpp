// Opening the todo viewer on a todo, and keeping its selection on a listed todo when the
// todo list changes.
#pragma once

#include <cstdint>
#include <span>

#include "core/message/compaction_records.hpp"

namespace ow::cli::tui {

struct AppState;


// Opens the viewer with `id` selected and its details at the top.
void open_todo_viewer_on(AppState& state, std::uint64_t id);

// Moves the viewer's selection off a todo that `state.todos` no longer lists (to the todo now
// at its row), given the list as it was before; a pending deletion of a gone todo is dropped.
void retarget_todo_viewer(AppState& state, std::span<const core::TodoSnapshot> before);

}  // namespace ow::cli::tui

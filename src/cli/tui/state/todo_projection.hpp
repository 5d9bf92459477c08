// The order every todo list of the interface shows: work in progress first, finished last,
// with each todo's dependency state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/compaction_records.hpp"
#include "core/state/todo_status.hpp"

namespace ow::cli::tui {

// 0: every dependency done (or none); 1: some dependency open; 2: some dependency unknown.
enum class DependencyState : std::uint8_t { satisfied = 0, waiting = 1, unknown = 2 };

struct ProjectedTodo {
  std::string title;  // sanitized for the terminal
  std::vector<std::uint64_t> dependencies;
  std::uint64_t id = 0;
  DependencyState dependency_state = DependencyState::satisfied;
  core::TodoStatus status = core::TodoStatus::pending;
  friend bool operator==(const ProjectedTodo&, const ProjectedTodo&) = default;
};

DependencyState dependency_state(const core::TodoSnapshot& todo, const std::map<std::uint64_t, core::TodoStatus>& statuses);
std::vector<ProjectedTodo> project_todos(std::span<const core::TodoSnapshot> todos);
std::optional<std::uint64_t> first_todo_id(std::span<const core::TodoSnapshot> todos);

// "[ ]" pending, "[>]" in progress, "[✓]" done, "[!]" blocked.
std::string_view todo_status_box(core::TodoStatus status);

// How a detail line is drawn: the roles the viewer maps onto theme tokens.
enum class TodoDetailRole : std::uint8_t { accent, body, muted, link };

// One unwrapped line of a todo's details; a dependency that exists links to it.
struct TodoDetailLine {
  std::string text;
  TodoDetailRole role = TodoDetailRole::body;
  std::optional<std::uint64_t> target;
  friend bool operator==(const TodoDetailLine&, const TodoDetailLine&) = default;
};

// One wrapped detail row: the text, its role and the todo a click on it selects.
struct StyledDetailLine {
  std::string text;
  TodoDetailRole role = TodoDetailRole::body;
  std::optional<std::uint64_t> target;
  friend bool operator==(const StyledDetailLine&, const StyledDetailLine&) = default;
};

// The viewer's wrapped detail lines, kept while the selection, the width and the list last.
struct TodoDetailCache {
  std::uint64_t id = 0;
  std::uint16_t width = 0;
  std::uint64_t revision = 0;
  std::vector<StyledDetailLine> lines;
  friend bool operator==(const TodoDetailCache&, const TodoDetailCache&) = default;
};

// The selected todo's details: title and status, creation time, dependencies, description.
// Empty when `id` is not among the todos.
std::vector<TodoDetailLine> todo_detail_lines(std::span<const core::TodoSnapshot> todos, std::uint64_t id);

// The clipboard record of a todo, or nothing when none is selected or it is gone.
std::optional<std::string> copy_record_for_selected(std::span<const core::TodoSnapshot> todos,
                                                    std::optional<std::uint64_t> selected);

// The todo `delta` rows away from `selected` in display order, clamped to the list; the first
// todo when nothing (or a todo no longer listed) is selected.
std::optional<std::uint64_t> adjacent_todo(std::span<const core::TodoSnapshot> todos,
                                           std::optional<std::uint64_t> selected, int delta);

// Where the selection goes once `deleted` is gone from `todos`: `selected` when it is still
// listed and not the deleted one, else the todo at the deleted one's former row (or the last).
std::optional<std::uint64_t> retarget_todo_selection(std::span<const core::TodoSnapshot> before,
                                                     std::span<const core::TodoSnapshot> after,
                                                     std::optional<std::uint64_t> selected);

}  // namespace ow::cli::tui

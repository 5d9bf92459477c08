// The order every todo list of the interface shows: work in progress first, finished last,
// with each todo's dependency state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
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

}  // namespace ow::cli::tui

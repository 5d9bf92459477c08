#include "cli/tui/state/todo_projection.hpp"

#include <algorithm>
#include <tuple>

#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace {

int status_rank(core::TodoStatus s) {
  switch (s) {
    case core::TodoStatus::in_progress: return 0;
    case core::TodoStatus::done: return 2;
    default: return 1;
  }
}

}  // namespace

DependencyState dependency_state(const core::TodoSnapshot& todo, const std::map<std::uint64_t, core::TodoStatus>& statuses) {
  if (todo.dependencies.empty()) return DependencyState::satisfied;
  bool open = false;
  for (const std::uint64_t dep : todo.dependencies) {
    const auto it = statuses.find(dep);
    if (it == statuses.end()) return DependencyState::unknown;
    if (it->second != core::TodoStatus::done) open = true;
  }
  return open ? DependencyState::waiting : DependencyState::satisfied;
}

std::vector<ProjectedTodo> project_todos(std::span<const core::TodoSnapshot> todos) {
  std::map<std::uint64_t, core::TodoStatus> statuses;
  for (const auto& t : todos) statuses[t.id] = t.status;
  std::vector<std::size_t> order(todos.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto key = [&](std::size_t i) {
    const auto& t = todos[i];
    const int rank = status_rank(t.status);
    const int has_deps = rank < 2 && !t.dependencies.empty() ? 1 : 0;
    return std::tuple(rank, has_deps, t.emitted_at, t.id, i);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<ProjectedTodo> out;
  out.reserve(order.size());
  for (const std::size_t i : order) {
    const auto& t = todos[i];
    out.push_back({tui_text::sanitize(t.title), t.dependencies, t.id, dependency_state(t, statuses), t.status});
  }
  return out;
}

std::optional<std::uint64_t> first_todo_id(std::span<const core::TodoSnapshot> todos) {
  const auto projected = project_todos(todos);
  if (projected.empty()) return std::nullopt;
  return projected.front().id;
}

}  // namespace ow::cli::tui

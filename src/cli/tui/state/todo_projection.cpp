#include "cli/tui/state/todo_projection.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/timestamp.hpp"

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

std::string_view todo_status_box(core::TodoStatus status) {
  switch (status) {
    case core::TodoStatus::in_progress: return "[>]";
    case core::TodoStatus::done: return "[✓]";
    case core::TodoStatus::blocked: return "[!]";
    default: return "[ ]";
  }
}

namespace {

const core::TodoSnapshot* find_todo(std::span<const core::TodoSnapshot> todos, std::uint64_t id) {
  const auto it = std::ranges::find(todos, id, &core::TodoSnapshot::id);
  return it == todos.end() ? nullptr : &*it;
}

std::string dependency_text(std::span<const core::TodoSnapshot> todos, std::uint64_t dep) {
  if (const core::TodoSnapshot* d = find_todo(todos, dep)) {
    return fmt::format("#{}: {} ({})", dep, tui_text::sanitize(d->title), core::display_label(d->status));
  }
  return fmt::format("#{}: unknown (unknown)", dep);
}

}  // namespace

std::vector<TodoDetailLine> todo_detail_lines(std::span<const core::TodoSnapshot> todos, std::uint64_t id) {
  const core::TodoSnapshot* t = find_todo(todos, id);
  if (!t) return {};
  std::vector<TodoDetailLine> out;
  out.push_back({fmt::format("{} ({})", tui_text::sanitize(t->title), core::display_label(t->status)),
                 TodoDetailRole::accent, std::nullopt});
  out.push_back({"", TodoDetailRole::body, std::nullopt});
  const std::string created =
      t->emitted_at == rl::Timestamp{} ? std::string("unknown") : base::format_rfc3339(t->emitted_at);
  out.push_back({"Created at: " + created, TodoDetailRole::body, std::nullopt});
  out.push_back({"", TodoDetailRole::body, std::nullopt});
  out.push_back({"Dependencies:", TodoDetailRole::muted, std::nullopt});
  if (t->dependencies.empty()) out.push_back({"  none", TodoDetailRole::body, std::nullopt});
  for (const std::uint64_t dep : t->dependencies) {
    const bool found = find_todo(todos, dep) != nullptr;
    out.push_back({"  " + dependency_text(todos, dep), found ? TodoDetailRole::link : TodoDetailRole::body,
                   found ? std::optional(dep) : std::nullopt});
  }
  out.push_back({"", TodoDetailRole::body, std::nullopt});
  std::string_view description = t->description;
  const std::string clean = tui_text::sanitize(description);
  std::size_t start = 0;
  while (start <= clean.size()) {
    const std::size_t end = std::min(clean.find('\n', start), clean.size());
    out.push_back({clean.substr(start, end - start), TodoDetailRole::body, std::nullopt});
    start = end + 1;
  }
  return out;
}

std::optional<std::string> copy_record_for_selected(std::span<const core::TodoSnapshot> todos,
                                                    std::optional<std::uint64_t> selected) {
  if (!selected) return std::nullopt;
  const core::TodoSnapshot* t = find_todo(todos, *selected);
  if (!t) return std::nullopt;
  std::string deps;
  for (const std::uint64_t dep : t->dependencies) {
    if (!deps.empty()) deps += '\n';
    deps += dependency_text(todos, dep);
  }
  return fmt::format("Title: {}\nStatus: {}\nDescription: {}\nDependencies: {}", t->title, core::display_label(t->status),
                     t->description, deps.empty() ? std::string("<none>") : deps);
}

std::optional<std::uint64_t> adjacent_todo(std::span<const core::TodoSnapshot> todos,
                                           std::optional<std::uint64_t> selected, int delta) {
  const auto rows = project_todos(todos);
  if (rows.empty()) return std::nullopt;
  const auto it = selected ? std::ranges::find(rows, *selected, &ProjectedTodo::id) : rows.end();
  if (it == rows.end()) return rows.front().id;
  const auto at = static_cast<long>(it - rows.begin()) + delta;
  return rows[static_cast<std::size_t>(std::clamp<long>(at, 0, static_cast<long>(rows.size()) - 1))].id;
}

std::optional<std::uint64_t> retarget_todo_selection(std::span<const core::TodoSnapshot> before,
                                                     std::span<const core::TodoSnapshot> after,
                                                     std::optional<std::uint64_t> selected) {
  const auto now = project_todos(after);
  if (now.empty()) return std::nullopt;
  if (selected && std::ranges::find(now, *selected, &ProjectedTodo::id) != now.end()) return selected;
  if (!selected) return std::nullopt;
  const auto old = project_todos(before);
  const auto it = std::ranges::find(old, *selected, &ProjectedTodo::id);
  if (it == old.end()) return now.front().id;
  const auto row = std::min(static_cast<std::size_t>(it - old.begin()), now.size() - 1);
  return now[row].id;
}

}  // namespace ow::cli::tui

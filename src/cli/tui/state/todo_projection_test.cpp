#include "cli/tui/state/todo_projection.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

using core::TodoStatus;

core::TodoSnapshot todo(std::uint64_t id, TodoStatus status, std::int64_t at, std::vector<std::uint64_t> deps = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = "t" + std::to_string(id);
  t.status = status;
  t.emitted_at = base::Timestamp{at, 0};
  t.dependencies = std::move(deps);
  return t;
}

std::vector<std::uint64_t> ids(const std::vector<ProjectedTodo>& p) {
  std::vector<std::uint64_t> out;
  for (const auto& t : p) out.push_back(t.id);
  return out;
}

TEST(TodoProjection, Order) {
  struct Row {
    const char* name;
    std::vector<core::TodoSnapshot> todos;
    std::vector<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"in progress, then pending and blocked, then done",
       {todo(1, TodoStatus::done, 1), todo(2, TodoStatus::pending, 5), todo(3, TodoStatus::in_progress, 9),
        todo(4, TodoStatus::blocked, 3)},
       {3, 4, 2, 1}},
      {"equal time stamps by id", {todo(9, TodoStatus::pending, 5), todo(2, TodoStatus::pending, 5)}, {2, 9}},
      {"a todo with dependencies after every one without",
       {todo(1, TodoStatus::pending, 1, {5}), todo(2, TodoStatus::blocked, 9), todo(3, TodoStatus::pending, 8),
        todo(5, TodoStatus::done, 0)},
       {3, 2, 1, 5}},
      {"a done todo never before a pending one", {todo(1, TodoStatus::done, 0), todo(2, TodoStatus::pending, 99)}, {2, 1}},
      {"done todos ignore their dependencies",
       {todo(1, TodoStatus::done, 5, {2}), todo(2, TodoStatus::done, 1)},
       {2, 1}},
      {"equal keys keep their input order", {todo(4, TodoStatus::pending, 1), todo(4, TodoStatus::pending, 1)}, {4, 4}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(ids(project_todos(r.todos)), r.expected) << r.name;
}

TEST(TodoProjection, DependencyState) {
  const std::map<std::uint64_t, TodoStatus> statuses{{1, TodoStatus::done}, {2, TodoStatus::pending}};
  struct Row {
    std::vector<std::uint64_t> deps;
    std::map<std::uint64_t, TodoStatus> statuses;
    DependencyState expected;
  };
  const Row rows[] = {
      {{}, statuses, DependencyState::satisfied},
      {{1}, statuses, DependencyState::satisfied},
      {{1, 2}, statuses, DependencyState::waiting},
      {{2, 7}, statuses, DependencyState::unknown},  // a later unknown id still wins
      {{7, 2}, statuses, DependencyState::unknown},
      {{1}, {}, DependencyState::unknown},
  };
  for (const auto& r : rows) EXPECT_EQ(dependency_state(todo(9, TodoStatus::pending, 0, r.deps), r.statuses), r.expected);
}

TEST(TodoProjection, CarriesSanitizedTitlesAndTheFirstId) {
  auto t = todo(3, TodoStatus::pending, 0, {4});
  t.title = "a\x1b[2Jb";
  const auto p = project_todos(std::vector{t, todo(4, TodoStatus::in_progress, 0)});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].title.find('\x1b'), std::string::npos);
  EXPECT_EQ(p[1].dependency_state, DependencyState::waiting);
  EXPECT_EQ(first_todo_id(std::vector{t, todo(4, TodoStatus::in_progress, 0)}), 4u);
  EXPECT_EQ(first_todo_id({}), std::nullopt);
}

}  // namespace
}  // namespace ow::cli::tui
